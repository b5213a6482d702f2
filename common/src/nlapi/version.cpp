// The library's version and its records' layouts, for programs that load it
// at run time (a language binding) and must know that its records are theirs.
#include "last_error.h"
#include "nlapi.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <syslog.h>
#include <utility>

namespace {

struct RecordLayout {
    const char *record;
    const char *field; // nullptr: the record itself
    size_t offset;
    size_t size;
};

#define NLAPI_RECORD(record) {#record, nullptr, 0, sizeof(record)},
#define NLAPI_FIELD(record, path) {#record, #path, offsetof(record, path), sizeof(std::declval<record &>().path)},

// Every record of nlapi.h and each of its fields, listed from the header at
// build time (record_fields.inc); this compiler measures them.
constexpr RecordLayout record_layouts[] = {
#include "record_fields.inc"
};

#undef NLAPI_RECORD
#undef NLAPI_FIELD

bool same(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

const RecordLayout *find_layout(const char *record, const char *field)
{
    for (const RecordLayout &layout : record_layouts)
        if (std::strcmp(layout.record, record) == 0 && same(layout.field, field))
            return &layout;
    return nullptr;
}

} // namespace

extern "C" {

int nlapi_version(unsigned *major, unsigned *minor, unsigned *patch) noexcept
{
    const LastErrorScope last_error_scope;
    if (major != nullptr)
        *major = NLAPI_PROJECT_VERSION_MAJOR;
    if (minor != nullptr)
        *minor = NLAPI_PROJECT_VERSION_MINOR;
    if (patch != nullptr)
        *patch = NLAPI_PROJECT_VERSION_PATCH;
    return 0;
}

int nlapi_record_layout(const char *record, const char *field, size_t *offset, size_t *size) noexcept
{
    const LastErrorScope last_error_scope;
    if (record == nullptr || size == nullptr) {
        log_add(LOG_DEBUG, "<%s> no %s given", __func__, record == nullptr ? "record name" : "room for the size");
        errno = EINVAL;
        return -1;
    }
    const RecordLayout *layout = find_layout(record, field);
    if (layout == nullptr) {
        errno = ENOENT; // a record or field of another header: for the caller to say
        return -1;
    }
    if (offset != nullptr)
        *offset = layout->offset;
    *size = layout->size;
    return 0;
}

} // extern "C"
