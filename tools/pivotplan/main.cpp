// pivotplan: picks reference objects for a data set with the selection
// methods and balances a ball partition around each of them.
#include <ctime>

#include "pivotplan.h"

int main(int argc, char** argv) {
  return pivotplan_main(argc, argv, (unsigned int)time(nullptr));
}
