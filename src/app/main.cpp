// SPDX-License-Identifier: MIT
#include <iostream>

#include "app/collector_set.h"
#include "app/run_modes.h"

// Builds the collectors, then runs the chosen mode; cin is untied, so reading requests does not
// flush cout.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  vantrel::CollectorSet collectors;
  return vantrel::runCommandLine(argc, argv, collectors);
}
