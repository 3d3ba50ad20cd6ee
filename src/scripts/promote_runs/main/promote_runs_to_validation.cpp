// Promotes passing live runs from the event logs to validation results.
#include "scripts/promote_runs/promote_runs_tool.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::promote_runs::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
