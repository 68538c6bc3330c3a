// tessaril-pak: the resource archive tool (see pak_tool.h).
#include <cstdio>
#include <string>
#include <vector>

#include "pak/pak_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaril::tools::PakToolMain(args, stdout, stderr);
}
