// The preset and skin library from the local HTTPS service.

#include "watch/library.h"

#include "watch_fixture.h"

#include <gmock/gmock.h>

namespace pylo::testing {
namespace {

class LibraryTest : public WatchTest {
  protected:
    // Fetches again on each call, so a test can change the server's replies between two calls.
    Result<AutoRendererLibrary> fetch() { return run(get_auto_renderer_library(*app)); }
};

TEST_F(LibraryTest, SignedOutGivesTheBuiltInSkinWithoutARequest) {
    auto library = fetch();
    ASSERT_TRUE(library.ok()) << library.error().display();
    EXPECT_EQ(*library, default_library_skins());
    // The built-in skin comes from the program itself, so being signed out is not an error and
    // causes no traffic.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(
        json::to_compact(to_json(*library)),
        R"({"presets":[],"skins":[{"id":"default","name":"Default skin","isDefault":true,"sizeBytes":null,)"
        R"("createdAt":null}]})");
}

TEST_F(LibraryTest, PresetsThenSkinsInTheServicesOrder) {
    sign_in();
    // The first preset has only an id and a name: its missing fields come out as null or false,
    // and the unknown "extra" is dropped. The second one's config is kept whole, though its keys
    // are written in sorted order.
    server.on("GET", api_path("/presets"),
              TestReply::json(200,
                              R"({"data":{"presets":[{"id":"p2","name":"Second","extra":1},)"
                              R"({"id":"p1","name":"First","config":{"b":1,"a":[true]},"isDefault":true,)"
                              R"("updatedAt":"2026-01-01T00:00:00Z"}]}})"));
    // The built-in skin always leads the list and replaces the service's entry with the id
    // "default". Ids are compared with case, so "Default" remains a separate skin.
    server.on("GET", api_path("/skins"),
              TestReply::json(200, R"({"data":{"skins":[{"id":"default","name":"Service default"},)"
                                   R"({"id":"s9","name":"Nine","sizeBytes":123,"createdAt":"x"},)"
                                   R"({"id":"Default","name":"Other case"}]}})"));
    auto library = fetch();
    ASSERT_TRUE(library.ok()) << library.error().display();
    EXPECT_EQ(
        json::to_compact(to_json(*library)),
        R"({"presets":[{"id":"p2","name":"Second","config":null,"isDefault":false,"updatedAt":null},)"
        R"({"id":"p1","name":"First","config":{"a":[true],"b":1},"isDefault":true,)"
        R"("updatedAt":"2026-01-01T00:00:00Z"}],)"
        R"("skins":[{"id":"default","name":"Default skin","isDefault":true,"sizeBytes":null,"createdAt":null},)"
        R"({"id":"s9","name":"Nine","isDefault":false,"sizeBytes":123,"createdAt":"x"},)"
        R"({"id":"Default","name":"Other case","isDefault":false,"sizeBytes":null,"createdAt":null}]})");
    const auto requests = server.requests();
    // Stops the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, api_path("/presets"));
    EXPECT_EQ(requests[1].path, api_path("/skins"));
    EXPECT_THAT(requests[1].header("Authorization").value_or(""), ::testing::StartsWith("Bearer ey"));
}

TEST_F(LibraryTest, NullDataIsAnEmptyList) {
    sign_in();
    server.on("GET", api_path("/presets"), TestReply::json(200, R"({"data":null})"));
    // A reply without any data member counts as an empty list, just like data set to null.
    server.on("GET", api_path("/skins"), TestReply::json(200, R"({"success":true})"));
    auto library = fetch();
    ASSERT_TRUE(library.ok()) << library.error().display();
    EXPECT_EQ(*library, default_library_skins());
}

TEST_F(LibraryTest, Failures) {
    sign_in();
    // A 500 on the presets: HTTP error, no skins request.
    server.on("GET", api_path("/presets"), TestReply::text(500, "down"));
    auto down = fetch();
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().display(),
              "HTTP error: HTTP status 500 Internal Server Error for " + server.url(api_path("/presets")));
    // A failed presets request ends the fetch. This has to be checked before the later fetches,
    // which do ask for skins.
    EXPECT_EQ(requests_to(api_path("/skins")), 0u);

    // A skin without its name: the decode error.
    server.on("GET", api_path("/presets"), TestReply::json(200, R"({"data":{"presets":[]}})"));
    // The new reply takes the place of the earlier one for the same path. One entry without a name
    // fails the whole fetch instead of being skipped.
    server.on("GET", api_path("/skins"), TestReply::json(200, R"({"data":{"skins":[{"id":"s"}]}})"));
    auto undecodable = fetch();
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(undecodable.error().display(), "HTTP error: error decoding response body");

    // A data object without its list is a decode error too.
    server.on("GET", api_path("/skins"), TestReply::json(200, R"({"data":{}})"));
    // Unlike a null data member, an object that lacks the expected list is not read as empty.
    EXPECT_FALSE(fetch().ok());

    // 401 on the skins: the forced refresh, then the session's error, although presets came.
    server.on("GET", api_path("/skins"), TestReply::text(401, ""));
    // The refresh is refused too, so the caller sees the expired session and not the 401 of the
    // skins request.
    server.on("POST", api_path("/auth/refresh"), TestReply::text(401, ""));
    auto rejected = fetch();
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().display(), "authentication error: session expired; log in again");
    EXPECT_TRUE(logged("Desktop API rejected the current session; refreshing desktop session"));
    // One refresh only: a refused refresh is not tried again.
    EXPECT_EQ(requests_to(api_path("/auth/refresh")), 1u);
}

} // namespace
} // namespace pylo::testing
