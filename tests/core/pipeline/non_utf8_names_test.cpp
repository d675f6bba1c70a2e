// A picture whose file name is not UTF-8 (café.jpg written in Latin-1) goes the whole way: it is
// imported, shown with a replacement character, rendered and exported, never dropped.
#include "core/config.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/compose.h"
#include "core/pipeline/described_photos.h"
#include "core/project/document.h"
#include "pipeline_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(NonUtf8Names, APictureNamedInLatin1IsImportedRenderedAndExported) {
    // The settings are shared by the whole process, and a failed ASSERT in a test returns before
    // the reset at its end, so each run starts with one too.
    config::reset_to_defaults();
    test::TempDir dir;
    // A lone byte E9 followed by a dot is not valid UTF-8. The hex escape ends at the dot, which
    // is no hex digit.
    const fs::path latin1 = dir / "in" / "caf\xe9.jpg";
    test::write_picture(latin1, 320, 240);
    test::write_picture(dir / "in" / "plain.jpg", 320, 240, 1, 80);

    const fs::path doc = analyze((dir / "in").string(), "16:9", dir / "project",
                                 tav::project::ExportMode::PerImage, false, {});
    Json project = project::read_project(doc);
    ASSERT_EQ(project["images"].size(), 2u);
    const Json& entry = project["images"][0];
    // The stored path is display text and names no file on disk, so code that opens the picture
    // has to go through entry_source_file.
    EXPECT_EQ(entry["source_path"], (dir / "in" / "caf\uFFFD.jpg").string());
    EXPECT_EQ(entry_source_file(entry), latin1);
    project["output_resolution"] = Json::array({320, 180});
    project["blank_image_duration_ms"] = 500;
    project::write_project(doc, project);

    test::Recorder render;
    const auto videos = compose(doc, dir / "project", {}, render.callbacks());
    EXPECT_FALSE(render.logged_part("source image missing"));
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0].filename(), "caf\uFFFD_slideshow.mp4");
    EXPECT_TRUE(render.logged("  Created caf\uFFFD_slideshow.mp4"));

    // Only this picture gets a description, so one photo is exported although the project has two.
    project["images"][0]["description"] = "A small café.";
    project::write_project(doc, project);
    const auto photos = export_described_photos(doc, dir / "photos", {});
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(photos.skipped.empty()) << photos.skipped.front();
    ASSERT_EQ(photos.written.size(), 1u);
    EXPECT_EQ(photos.written[0].filename(), "caf\uFFFD_described.jpg");
    config::reset_to_defaults();
}

} // namespace
} // namespace tav::pipeline
