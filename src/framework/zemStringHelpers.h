#ifndef zemStringHelpers_h
#define zemStringHelpers_h

#include <string>
#include <vector>

namespace zem
{
/** Checked conversion of a whole string to int (strtol, base 0). Ends the process with
 * status 1 and a one-line message on the error stream when the text is not one integer strictly
 * inside the int range. */
int
atoi_check(const char * s);

/** The integers of an "x"-separated list, such as "30x20x10". Every piece goes through
 * atoi_check, so an empty piece ends the process. */
template <typename T>
std::vector<T>
StringToVector(const std::string & s);

/** "[ a, b, c ]". */
template <typename T>
std::string
VectorToString(std::vector<T> v);

extern template std::vector<unsigned int>
StringToVector<unsigned int>(const std::string & s);
extern template std::string VectorToString<unsigned int>(std::vector<unsigned int> v);
} // namespace zem

#endif
