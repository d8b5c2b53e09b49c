// Reads arbitrary bytes as a chart or table data file, both as CSV and as JSON, and checks that
// every column lookup stays within the rows read.
#include <corvane/core/presentation_data.hpp>

#include <cstdlib>

namespace core = corvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvane::ByteView bytes(data, size);
    for (const char* path : {"data/x.csv", "data/x.json"}) {
        std::optional<core::PresentationTableData> table =
            core::PresentationTableData::parse(bytes, path);
        if (!table) continue;
        for (const std::string& name : table->columns) {
            std::optional<std::vector<std::string>> values = table->column(name);
            if (!values || values->size() != table->rows.size()) std::abort();
        }
        core::PresentationChart chart;
        if (!table->columns.empty()) chart.scenario = table->columns.back();
        (void)chart.rows(*table, "s", {});
    }
    return 0;
}
