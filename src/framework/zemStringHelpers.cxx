/*
 * Turns "x"-separated text into numbers and numbers back into bracketed text, ending the process
 * on a piece that does not parse.
 */
#include "framework/zemStringHelpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace zem
{
int
atoi_check(const char * s)
{
  char * end = nullptr;
  errno = 0;
  // Base 0 reads a leading 0 as octal, so "010" gives 8.
  const long value = std::strtol(s, &end, 0);
  if ((errno == ERANGE && (value == LONG_MAX || value == LONG_MIN)) || value >= INT_MAX || value <= INT_MIN)
  {
    // Errors go to the error stream, as all the programs' errors do.
    std::cerr << "Cannot parse integer. Out of bound." << std::endl;
    // A bad iteration list cannot be reported to a caller that expects a number.
    std::exit(1);
  }
  // Empty text passes the range test as 0 and is caught here by end == s; "12a" stops at the "a".
  if (end == s || *end != '\0')
  {
    std::cerr << "Cannot parse integer. Contains non-digits or is empty." << std::endl;
    std::exit(1);
  }
  return static_cast<int>(value);
}

template <typename T>
std::vector<T>
StringToVector(const std::string & s)
{
  std::vector<T> result;
  std::string::size_type start = 0;
  std::string::size_type pos = s.find('x');
  while (pos != std::string::npos)
  {
    result.push_back(static_cast<T>(atoi_check(s.substr(start, pos - start).c_str())));
    start = pos + 1;
    pos = s.find('x', start);
  }
  // The piece after the last 'x': 10 in "30x20x10", or the whole text without an 'x'.
  result.push_back(static_cast<T>(atoi_check(s.substr(start).c_str())));
  return result;
}

template <typename T>
std::string
VectorToString(std::vector<T> v)
{
  std::ostringstream out;
  out << "[ ";
  // Written i + 1 < size because size() - 1 would wrap around for an empty vector.
  for (std::size_t i = 0; i + 1 < v.size(); ++i)
  {
    out << v[i] << ", ";
  }
  if (!v.empty())
  {
    out << v.back();
  }
  out << " ]";
  return out.str();
}

// The template bodies live here, so another T needs its own instantiation.
template std::vector<unsigned int>
StringToVector<unsigned int>(const std::string & s);
template std::string VectorToString<unsigned int>(std::vector<unsigned int> v);
} // namespace zem
