/*
 * Hands the arguments, program path included, to run and returns its status.
 */
#include "lib.hpp"

int main(int argc, char** argv) {
  return quibos::run({argv, static_cast<std::size_t>(argc)});
}
