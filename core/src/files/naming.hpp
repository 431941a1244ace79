// Names the file manager gives: the temporary names of its work in progress
// (copies, saves, case-only renames), made beside their targets.
#pragma once

#include <string>

namespace quib {

// A fresh temporary name, ".quibos-part-<pid>-<n>", <n> counted up by one
// for the whole process from 1, so no two pieces of work of this process,
// on any thread, share a name. Listings and searches never show such names
// and no user name may take the prefix.
std::string next_temp_name();

}  // namespace quib
