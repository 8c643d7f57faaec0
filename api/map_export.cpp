// The ordered map's int-to-unsigned instance belongs to the library's exported symbol set.
#include "base/voststl_map.h"

template class __attribute__((visibility("default"))) voststl::map<int, unsigned int>;
template class __attribute__((visibility("default")))
voststl::map<int, unsigned int>::RBTree<int, unsigned int>;
