/*
 * Rewrites a CSV text of points. Each row that is not blank or a header is split at its commas,
 * its first three fields are parsed and sent through the transform, and the row is rebuilt with
 * its other fields untouched. The result gathers in one string that is returned once the file has
 * been read to its end, so a bad row gives an exception and no partial text.
 */
#include "ostrandApplyPoints.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace apply
{
namespace
{
std::vector<std::string>
splitFields(const std::string & line)
{
  std::vector<std::string> fields;
  std::string::size_type   start = 0;
  // Empty fields are kept, so a row keeps its column count: "1,2,,a" gives "1", "2", "" and "a".
  for (std::string::size_type comma = line.find(','); comma != std::string::npos; comma = line.find(',', start))
  {
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The whole field is one number, blanks around it allowed.
bool
toNumber(const std::string & field, double & value)
{
  const char * begin = field.c_str();
  char *       end   = nullptr;
  // strtod skips leading blanks itself, so the loop below deals with trailing ones: "1.5 " passes,
  // "1.5mm" stops at the m and fails.
  value              = std::strtod(begin, &end);
  if (end == begin)
  {
    return false;
  }
  while (*end == ' ' || *end == '\t')
  {
    ++end;
  }
  return *end == '\0';
}
} // namespace

std::string
mapPoints(const std::string & path, const itk::Transform<double, 3, 3> * transform)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    throw std::runtime_error("Error: --points " + path + ": the file cannot be read.");
  }
  std::ostringstream out;
  // Enough digits that a point read back is the point written.
  out << std::setprecision(17);
  std::string line;
  bool        firstRow = true;
  for (unsigned int number = 1; std::getline(in, line); ++number)
  {
    // The stream is binary, so a CRLF row still ends in \r here. Without taking it off, a z in the
    // last column would read as "3\r" and be refused.
    const bool carriageReturn = !line.empty() && line.back() == '\r';
    if (carriageReturn)
    {
      line.pop_back();
    }
    const std::string end = carriageReturn ? "\r\n" : "\n";
    if (line.find_first_not_of(" \t") == std::string::npos)
    {
      out << line << end;
      continue;
    }
    std::vector<std::string>                     fields = splitFields(line);
    itk::Transform<double, 3, 3>::InputPointType point;
    bool                                         numbers = fields.size() >= 3;
    for (unsigned int d = 0; d < 3 && numbers; ++d)
    {
      numbers = toNumber(fields[d], point[d]);
    }
    if (!numbers)
    {
      // Blank lines leave firstRow set, so a header may follow them. After one header or one row
      // of numbers, a row that does not parse is an error.
      if (firstRow)
      {
        // A header.
        firstRow = false;
        out << line << end;
        continue;
      }
      throw std::runtime_error("Error: --points " + path + ": line " + std::to_string(number) +
                               " does not start with three numbers x,y,z.");
    }
    firstRow          = false;
    const auto mapped = transform->TransformPoint(point);
    out << mapped[0] << ',' << mapped[1] << ',' << mapped[2];
    for (std::size_t f = 3; f < fields.size(); ++f)
    {
      out << ',' << fields[f];
    }
    out << end;
  }
  // getline stops the loop at the end of the file and on a read error alike; bad() tells the
  // second apart.
  if (in.bad())
  {
    throw std::runtime_error("Error: --points " + path + ": the file cannot be read.");
  }
  return out.str();
}
} // namespace apply
