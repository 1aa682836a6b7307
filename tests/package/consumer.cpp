// A program outside the project that uses the installed library.
#include <vantor/exchange.hpp>

int main() {
  using namespace vantor::exchange;
  const auto error = ExchangeError::Tile(1472);
  return to_string(error) == "Tile(1472)" ? 0 : 1;
}
