// vantor-exchange: prints exchange plans on the kelvo board.
#include <cstdio>

#include <vantor/exchange.hpp>

int main() {
  std::puts("vantor-exchange");
  return 0;
}
