// Table rows (structs with a `name`) print as their names in failure
// messages instead of a dump of their bytes. A test brings it in beside its
// rows, in the rows' own namespace (where the test framework looks for it):
//   namespace { using grub_repair::testing::PrintTo; struct Case { const char* name; ... }; }
#pragma once

#include <ostream>

namespace grub_repair::testing {

template <class Row>
    requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace grub_repair::testing
