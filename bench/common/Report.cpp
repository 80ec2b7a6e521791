/*
 * Collects rows for a table while copying each one to the CSV file as it arrives, so rows already
 * added are on file even if print is never reached. Column widths depend on all the rows, so they
 * are worked out only in print.
 */
#include "Report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace bench {
namespace {

// Cells are written without quoting, so a cell must not contain a comma or line break.
void write_csv_row(std::ostream& out, const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        out << (i > 0 ? "," : "") << row[i];
    }
    out << '\n';
}

bool is_empty_file(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened counts as empty; peek is needed because an empty file opens
    // successfully.
    return !in || in.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

Report::Report(std::string title, std::vector<std::string> columns, std::string csv_path)
    : title_(std::move(title)), columns_(std::move(columns)), csv_path_(std::move(csv_path)) {
    if (!csv_path_.empty() && is_empty_file(csv_path_)) {
        std::ofstream out(csv_path_);
        write_csv_row(out, columns_);
    }
}

void Report::add(std::vector<std::string> row) {
    if (!csv_path_.empty()) {
        std::ofstream out(csv_path_, std::ios::app);
        write_csv_row(out, row);
    }
    rows_.push_back(std::move(row));
}

void Report::print() const {
    std::vector<std::size_t> widths;
    for (const auto& column : columns_) {
        widths.push_back(column.size());
    }
    for (const auto& row : rows_) {
        // A short row leaves its last columns blank; cells beyond the headings are left out of the
        // table but still reach the CSV.
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::ostringstream out;
    out << title_ << '\n';
    const auto print_row = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            // setw lasts for one output only, so it is set again for each cell.
            out << (i > 0 ? "  " : "") << std::setw(static_cast<int>(widths[i])) << row[i];
        }
        out << '\n';
    };
    print_row(columns_);
    for (const auto& row : rows_) {
        print_row(row);
    }
    std::cout << out.str() << std::endl;
}

std::string fixed(double value, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

}  // namespace bench
