#pragma once

// How a run, or one branch's walk, ends; and a failure on one product.

#include <stdexcept>
#include <string>

namespace replication {

enum class Outcome {
  Done,  // "CONCLUÍDO COM SUCESSO..."
  // Done too, but the branch changed values of some products as it stored
  // them (cut, replaced, clamped): they are listed in a warning at the end.
  DoneWithChanges,
  Aborted,  // answered No, or a connection did not open (silent abort)
  // Several branches: those that were left out before writing (not
  // connected, refused, busy) are listed in one warning; the others done.
  LeftOut,
  Interrupted,  // the window closed; stopped between products
};

enum class Algorithm {
  PerProduct,  // one existence check and one statement per product
  Batched,     // the same effects, many products per round trip
  // Batched without MariaDB's array binding, as against a MySQL server.
  BatchedWithoutArrays,
};

// A failure while replicating one product: names the product and carries the
// underlying message (the server's, for a refused statement).
class ProductError : public std::runtime_error {
 public:
  ProductError(const std::string& what, int recNo, bool connectionLost = false)
      : std::runtime_error(what), recNo_(recNo), connectionLost_(connectionLost) {}
  int recNo() const { return recNo_; }
  // The branch connection was lost (a time limit, a reset, a server gone), so
  // the product may land on a new connection; anything else was refused.
  bool connectionLost() const { return connectionLost_; }

 private:
  int recNo_;
  bool connectionLost_;
};

}  // namespace replication
