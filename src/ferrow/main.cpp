/*
 * Hands the command line, program name first, to main_i and exits with its status.
 */
#include <string>
#include <vector>

#include "ferrow/driver.h"

int main(int argc, char** argv) { return ferrow::main_i(std::vector<std::string>(argv, argv + argc)); }
