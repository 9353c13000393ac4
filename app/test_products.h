#pragma once

#include <string>
#include <vector>

#include "testing/test_servers.h"

namespace app_testing {

// Inserts products codprod = first .. first+count-1 into `group`'s cadprod,
// with accented descriptions and prices that depend on the key (and on
// `priceShift`, to make a branch row differ).
inline void insertProducts(const std::string& group, int first, int count, double priceShift = 0) {
  std::string sql =
      "insert into cadprod (codprod, descricao, punit, pcompra, und, dtcadastro) values ";
  for (int k = first; k < first + count; ++k) {
    if (k > first) sql += ",";
    sql += "(" + std::to_string(k) + ",'Sabonete de açaí nº " + std::to_string(k) + "'," +
           std::to_string(k * 1.25 + priceShift) + "," + std::to_string(k * 0.5) +
           ",'UN','2024-03-0" + std::to_string(1 + k % 9) + " 10:30:00')";
  }
  testing_support::exec(group, sql);
}

// The rows that tell products apart, in key order: key, description, prices, date.
inline std::vector<std::string> products(const std::string& group) {
  return testing_support::rows(
      group, "select codprod, descricao, punit, pcompra, dtcadastro from cadprod order by codprod");
}

}  // namespace app_testing
