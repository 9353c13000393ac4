#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_servers.h"

namespace app_testing {

// Inserts products codprod = first .. first+count-1 into `group`'s cadprod,
// with accented descriptions and prices that depend on the key (and on
// `priceShift`, to make a branch row differ).
inline void insertProducts(const std::string& group, int first, int count, double priceShift = 0) {
  std::string sql = "insert into cadprod (codprod, descricao, punit, pcompra, und, dtcadastro) values ";
  for (int k = first; k < first + count; ++k) {
    if (k > first) sql += ",";
    sql += "(" + std::to_string(k) + ",'Sabonete de açaí nº " + std::to_string(k) + "'," +
           std::to_string(k * 1.25 + priceShift) + "," + std::to_string(k * 0.5) + ",'UN','2024-03-0" +
           std::to_string(1 + k % 9) + " 10:30:00')";
  }
  testing_support::exec(group, sql);
}

// The rows that tell products apart, in key order: key, description, prices, date.
inline std::vector<std::string> products(const std::string& group) {
  return testing_support::rows(group,
                               "select codprod, descricao, punit, pcompra, dtcadastro from cadprod order by codprod");
}

// Makes the branch hold back the insert of product `key` (and the statement
// carrying it) until letGo(the returned connection): a run stopped in the
// middle, its hold on the branch table kept.
inline std::string holdName() { return "teste-segura-" + testing_support::database(); }

inline std::unique_ptr<db::Connection> holdInsertOf(int key) {
  auto hold = testing_support::connect("juazeiro");
  testing_support::exec(*hold, "do get_lock('" + holdName() + "', 0)");
  testing_support::exec("juazeiro", "drop trigger if exists t_segura");
  testing_support::exec("juazeiro",
                        "create trigger t_segura before insert on cadprod for each row begin if "
                        "new.codprod = " +
                            std::to_string(key) + " then set @w = get_lock('" + holdName() +
                            "', 60); set @r = release_lock('" + holdName() + "'); end if; end");
  return hold;
}

// Lets the statement that holdInsertOf held back go on.
inline void letGo(db::Connection& hold) { testing_support::exec(hold, "do release_lock('" + holdName() + "')"); }

// Waits (up to a minute) until a statement on the test's database is held
// back by holdInsertOf.
inline bool insertHeld() {
  const std::string sql = "select count(*) from information_schema.processlist where state = 'User lock' and db = '" +
                          testing_support::database() + "'";
  for (int i = 0; i < 6000; ++i) {
    if (testing_support::rows("juazeiro", sql).at(0) != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace app_testing
