// Instance names. A name becomes the last element of the instance's bus name
// ("com.qarn.velk.Core." followed by it), so it must be usable there: libdbus
// aborts the whole process on a malformed bus name.
#pragma once

#include <json/json.h>

#include <set>
#include <string>

// 1 to 200 ASCII letters, digits, "_" and "-", not starting with a digit.
bool isValidInstanceName(const std::string& name);

// Reads one array element's "velk_name_id" into `name` (empty when it cannot be
// read) and checks it against the rule above and against `seen`, the names of
// the elements before it, to which it is added. Returns the empty text when the
// element can be launched, else the error text naming it. `index` counts from 0.
std::string instanceNameProblem(const Json::Value& element, unsigned index, std::set<std::string>& seen,
                                std::string& name);
