// osu!.db reader on arbitrary bytes.
#include "fuzz_checks.h"
#include "osu/osu_db.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylo;
    const auto index =
        parse_osu_db(std::string_view(reinterpret_cast<const char*>(data), size), FileFingerprint{});
    if (index.ok()) {
        for (const auto& [md5, ref] : index->beatmaps) {
            // A key must already be in normal form: normalizing it again changes nothing, so a
            // lookup by a normalized hash can match it exactly.
            fuzz::check(!md5.empty() && normalize_md5_key(md5) == md5);
            fuzz::check_utf8(md5);
            fuzz::check_utf8(ref.osu_file_name);
            fuzz::check_utf8(ref.folder_name);
        }
    } else {
        // Broken bytes may be refused, but an error of another kind aborts too.
        fuzz::check(index.error().kind() == AppError::Kind::Process);
    }
    return 0;
}
