// libFuzzer target for the QoS report file reader: a description read from
// text into the report record, or refused with a reason; a report read is
// reset and written out as JSON, as `nlapi qos report` does after the call.
//
// Input: the file's text.
#include "fuzz_support.h"
#include "qos_report_read.h"
#include "qos_report_write.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string error;
    const std::unique_ptr<qos_report::Report> report =
        qos_report::parse(std::string(reinterpret_cast<const char *>(data), size), error);
    if (report == nullptr) {
        if (error.empty())
            std::abort(); // a refusal says why
        fuzz::touch(error.data(), error.size());
        return 0;
    }
    report->reset();
    const std::string shown = qos_report::to_json(*report).dump();
    fuzz::touch(shown.data(), shown.size());
    return 0;
}
