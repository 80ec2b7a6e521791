// A benchmark's figures, printed as an aligned table and appended to a CSV file: the table for
// the reader, the CSV for the plot and for the comparison tables of scripts/run-benchmarks.
#pragma once

#include <string>
#include <vector>

namespace bench {

class Report {
  public:
    // `csv_path` empty: table only. The header row is written when the file is new or empty.
    Report(std::string title, std::vector<std::string> columns, std::string csv_path);

    void add(std::vector<std::string> row);

    // Prints the table to standard output.
    void print() const;

  private:
    std::string title_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::string csv_path_;
};

// Fixed-point text with `decimals` digits after the point.
std::string fixed(double value, int decimals);

}  // namespace bench
