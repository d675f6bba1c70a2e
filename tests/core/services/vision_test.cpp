#include "core/services/vision.h"

#include "services_support.h"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <thread>

namespace tav::services {
namespace {

using test::GeminiStub;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Makes a picture of one flat colour: 1 band is grey, 2 grey with alpha, 3 RGB and 4 RGBA.
vips::VImage picture(int width, int height, int bands, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    std::vector<double> ink;
    for (int b = 0; b < bands; ++b) {
        // The colour bands get 40, 80 and 120, and the fourth, which is alpha, gets 128, about
        // half opaque. With two bands the alpha is 80.
        ink.push_back(b == 3 ? 128.0 : 40.0 * (b + 1));
    }
    // `new_from_image` gives the result as many bands as `ink` has values. The cast changes only
    // the number type, so 40 stays 40 in 16 bits and isn't scaled up.
    vips::VImage img = vips::VImage::black(width, height).new_from_image(ink).cast(format);
    VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
    if (bands <= 2) {
        interpretation =
            format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
    } else if (format == VIPS_FORMAT_USHORT) {
        interpretation = VIPS_INTERPRETATION_RGB16;
    }
    // The result would otherwise keep the interpretation of the one-band black image it was made
    // from. Code that tells colour from alpha by the interpretation needs the right one; `copy`
    // changes the header and leaves the pixels alone.
    return img.copy(vips::VImage::option()->set("interpretation", interpretation));
}

TEST(VisionPrompt, BaseIsFourParagraphsWithoutATrailingLineFeed) {
    const std::string& p = base_prompt();
    EXPECT_THAT(p, StartsWith("You are generating an audio description of a photograph or graphic "
                              "for WCAG 2.1 accessibility compliance — for a listener"));
    EXPECT_THAT(p, EndsWith("(e.g. a blank or solid-color image), say so briefly."));
    std::size_t blank_lines = 0;
    // Stepping on by 2 counts each pair of line feeds once. Three pairs account for all six line
    // feeds in the text, so there is no single line break and none at the end.
    for (std::size_t pos = p.find("\n\n"); pos != std::string::npos;
         pos = p.find("\n\n", pos + 2)) {
        ++blank_lines;
    }
    EXPECT_EQ(blank_lines, 3u);
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 6);
    EXPECT_EQ(build_prompt(std::nullopt, std::nullopt), p);
    // Empty instructions and an empty description count as absent and add no re-description block.
    EXPECT_EQ(build_prompt(std::string(), std::string()), p);
}

// White space around the instructions and the description is trimmed, and the description is put
// in quotation marks. Either one alone is enough to add the block, and the part that is missing
// leaves no empty heading.
TEST(VisionPrompt, ReDescriptionBlocks) {
    const std::string closing =
        "\nProduce an improved description that follows the instructions while keeping the "
        "factual, neutral style and weaving any on-image text naturally into the prose (never "
        "as a separate up-front list).";
    EXPECT_EQ(build_prompt(std::string("  focus on the headline \n"), std::nullopt),
              base_prompt() +
                  "\n\n---\nThis is a re-description of the same image.\nApply these "
                  "instructions when re-describing it: focus on the headline" +
                  closing);
    EXPECT_EQ(build_prompt(std::nullopt, std::string("\tA red bus. ")),
              base_prompt() +
                  "\n\n---\nThis is a re-description of the same image.\nThe current "
                  "description is:\n\"A red bus.\"" +
                  closing);
}

// The instruction every picture has been sent with from the start, byte for byte.
const std::string kDefaultPrompt =
    "You are generating an audio description of a photograph or graphic for WCAG 2.1 "
    "accessibility compliance \u2014 for a listener who cannot see the image. Describe what the "
    "image shows in clear, flowing prose meant to be read aloud.\n\n"
    "Convey any meaningful text in the image \u2014 titles, headings, labels, signs, captions, key "
    "numbers or data \u2014 by weaving it into the description at the point where it naturally "
    "belongs, following the image's logical reading order. When the exact wording matters (a "
    "title, a sign, a slogan, a web address), quote it word-for-word in quotation marks within "
    "the sentence; otherwise convey its meaning naturally in your own words. Do NOT open with, or "
    "include, a separate up-front list of the text \u2014 integrate it into the narrative "
    "instead. Never invent text that is not present. You may skip incidental boilerplate (such as "
    "the small print spelled out inside a logo) unless it carries important information.\n\n"
    "Also describe the visual content so the listener understands both what the image says and "
    "what it looks like: the main subject, the setting, notable people or objects, colors, "
    "symbols, and the overall layout or composition.\n\n"
    "Be factual and neutral. Do not begin with phrases like 'the image shows', 'this is a photo "
    "of', or 'we can see' \u2014 describe the content directly. Write in clear prose suitable for "
    "being read aloud. Do not use markdown, bullet points, or headings. If the image contains "
    "nothing meaningful to describe (e.g. a blank or solid-color image), say so briefly.";

// The added paragraphs are spelled out here instead of being taken from the code under test, so a
// change of wording there shows up. Each starts with a blank line because the base prompt ends
// without a line feed.
const std::string kBrief = "\n\nKeep the description brief: two or three sentences on the main "
                           "subject and any essential text.";
const std::string kDetailed =
    "\n\nGive a detailed description: go through the layout from left to right, and describe "
    "the colors, textures, people's expressions and clothing, and every piece of visible text.";
// Follows the detail paragraph when both are present, and precedes any re-description block.
const std::string kGerman =
    "\n\nWrite the whole description in German. Read any visible text exactly as it is "
    "written; when that text is in another language, quote it as written and then give its "
    "meaning in German.";

TEST(VisionPrompt, LanguageAndDetailAddTheirParagraphsAndNothingElse) {
    struct Case {
        DescriptionStyle style;
        std::string expected;
    };
    // English and "standard" are the neutral values and add nothing, so the default style sends
    // the base prompt alone.
    const Case cases[] = {
        {{"en", "standard"}, kDefaultPrompt},
        {{"en", "brief"}, kDefaultPrompt + kBrief},
        {{"en", "detailed"}, kDefaultPrompt + kDetailed},
        {{"de", "standard"}, kDefaultPrompt + kGerman},
        {{"de", "brief"}, kDefaultPrompt + kBrief + kGerman},
        // A code or detail nobody offers changes nothing.
        {{"xx", "long"}, kDefaultPrompt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_prompt(std::nullopt, std::nullopt, c.style), c.expected)
            << c.style.language << " " << c.style.detail;
    }
    EXPECT_THAT(build_prompt(std::nullopt, std::string("Ein Bus."), {"de", "standard"}),
                StartsWith(kDefaultPrompt + kGerman + "\n\n---\nThis is a re-description"));
}

// Covers CMYK, palette, 16-bit and transparent sources. Each must arrive as 8-bit JPEG with three
// bands, or with one if the source is grey.
TEST(VisionUpload, RealWorldLayoutsBecomeRgbOrGreyJpeg) {
    const auto fixtures = test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is absent";
    }
    struct Case {
        const char* file;
        int bands;
    };
    const Case cases[] = {
        {"images/jpeg/cmyk_ycck_adobe.jpg", 3},
        {"images/jpeg/greyscale_1component.jpg", 1},
        {"images/png/pngsuite_basn0g16_grey16.png", 1},
        {"images/png/pngsuite_basn6a16_rgba16.png", 3},
        {"images/png/palette_trns.png", 3},
        {"images/tiff/rgba_16bit_lzw_bigendian.tiff", 3},
        {"images/jpeg/unsplash_24mp_progressive.jpg", 3},
    };
    for (const auto& c : cases) {
        const auto path = fixtures / c.file;
        if (!std::filesystem::exists(path)) {
            // An absent folder skips the test, but a single missing file in a folder that is there
            // counts as a failure, so the coverage can't shrink unnoticed.
            ADD_FAILURE() << "missing fixture " << c.file;
            continue;
        }
        const vips::VImage source = vips::VImage::new_from_file(path.c_str());
        const std::string jpeg = encode_upload_jpeg(source);
        // libvips reads from the buffer without copying it and decodes when pixels are needed, so
        // `jpeg` has to outlive `sent`.
        const vips::VImage sent = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
        EXPECT_EQ(sent.bands(), c.bands) << c.file;
        EXPECT_EQ(sent.format(), VIPS_FORMAT_UCHAR) << c.file;
        // Narrow pictures keep their width: the limit only shrinks and never enlarges.
        EXPECT_EQ(sent.width(), std::min(source.width(), 1024)) << c.file;
        // The standard deviation of a single flat colour is 0, so a conversion that turned the
        // picture all black or all white would be caught.
        EXPECT_GT(sent.deviate(), 0.0) << c.file << " lost its picture";
    }
}

using VisionStub = test::StubTest;

// Passes both the old description and new instructions. The description comes first in the prompt,
// whatever the order of the arguments, and is trimmed before it is quoted.
TEST_F(VisionStub, ReDescriptionPromptArrivesEndingExactly) {
    const std::string text =
        describe_image(picture(64, 48, 3), std::nullopt, std::string("focus on the headline"),
                       std::string("  A newspaper on a table.  "));
    EXPECT_EQ(text, "A stand-in description of a 64x48 RGB picture.");
    const auto requests = stub->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, GeminiStub::Kind::Describe);
    EXPECT_EQ(requests[0].model, config::get_string("GEMINI_MODEL"));
    EXPECT_EQ(requests[0].image_mime, "image/jpeg");
    EXPECT_FALSE(requests[0].has_generation_config);
    EXPECT_THAT(requests[0].prompt,
                EndsWith("say so briefly.\n\n---\nThis is a re-description of the same image.\n"
                         "The current description is:\n\"A newspaper on a table.\"\n"
                         "Apply these instructions when re-describing it: focus on the headline\n"
                         "Produce an improved description that follows the instructions while "
                         "keeping the factual, neutral style and weaving any on-image text "
                         "naturally into the prose (never as a separate up-front list)."));
}

TEST_F(VisionStub, TheDefaultPromptArrivesUnchangedAndTheSettingsStyleIsSent) {
    describe_image(picture(32, 32, 3));
    EXPECT_EQ(stub->requests().back().prompt, kDefaultPrompt);
    // The settings are read at the time of the call, so the change applies to the next request
    // without configuring the client again.
    config::set("DESCRIPTION_LANGUAGE", "de");
    config::set("DESCRIPTION_DETAIL", "detailed");
    describe_image(picture(32, 32, 3));
    EXPECT_EQ(stub->requests().back().prompt, kDefaultPrompt + kDetailed + kGerman);
    // A caller's own style (a project's) wins over the settings.
    describe_image(picture(32, 32, 3), std::nullopt, std::nullopt, std::nullopt,
                   DescriptionStyle{"en", "brief"});
    EXPECT_EQ(stub->requests().back().prompt, kDefaultPrompt + kBrief);
}

// Only the width is limited, to 1024, so 1024x5000 goes through unchanged. Heights are scaled and
// rounded down, 1001 * 1024 / 3000 = 341.7 giving 341, but never below one row: 2 * 1024 / 5000 =
// 0.4 gives 1. Alpha is removed, so two bands become one and four become three.
TEST_F(VisionStub, UploadIsAtMostMaxWidthAndRgbOrGrey) {
    struct Case {
        const char* what;
        vips::VImage image;
        int width, height, bands;
    };
    const Case cases[] = {
        {"wide photo", picture(4000, 3000, 3), 1024, 768, 3},
        {"tall picture", picture(1024, 5000, 3), 1024, 5000, 3},
        {"odd ratio rounds down", picture(3000, 1001, 3), 1024, 341, 3},
        {"thin strip keeps a row", picture(5000, 2, 3), 1024, 1, 3},
        {"RGBA", picture(300, 200, 4), 300, 200, 3},
        {"greyscale", picture(2048, 100, 1), 1024, 50, 1},
        {"grey with alpha", picture(100, 80, 2), 100, 80, 1},
        {"16-bit RGB", picture(1500, 1500, 3, VIPS_FORMAT_USHORT), 1024, 1024, 3},
    };
    for (const auto& c : cases) {
        const std::string text = describe_image(c.image);
        const auto r = stub->requests().back();
        EXPECT_EQ(r.image_width, c.width) << c.what;
        EXPECT_EQ(r.image_height, c.height) << c.what;
        EXPECT_EQ(r.image_bands, c.bands) << c.what;
        EXPECT_THAT(text, HasSubstr(std::to_string(c.width) + "x" + std::to_string(c.height)))
            << c.what;
    }
    EXPECT_EQ(picture(4000, 3000, 3).width(), 4000);
}

TEST_F(VisionStub, TransparencyIsFlattenedOntoWhite) {
    // Fully transparent black. Dropping the alpha band would leave black with an average near 0,
    // while blending onto white gives about 255. The limit of 250 leaves room for JPEG loss.
    const vips::VImage clear =
        vips::VImage::black(40, 30).new_from_image({0, 0, 0, 0}).cast(VIPS_FORMAT_UCHAR);
    const std::string jpeg = encode_upload_jpeg(
        clear.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
    const vips::VImage back = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    EXPECT_EQ(back.bands(), 3);
    EXPECT_GT(back.avg(), 250.0);
}

// Three attempts are allowed, with pauses of 2 and 4 s between them. Server errors are retried
// here, unlike in speech synthesis.
TEST_F(VisionStub, FailingTwiceThenAnsweringPausesTwoThenFourSeconds) {
    stub->fail_next(GeminiStub::Fault::ServerError, 2);
    EXPECT_EQ(describe_image(picture(32, 32, 3)), "A stand-in description of a 32x32 RGB picture.");
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 3);
    EXPECT_THAT(pauses(), ElementsAre(2.0, 4.0));
}

// Two server errors and then a rate limit: the message must carry the third error, not the first.
// There is no pause after the last attempt, so only two are logged.
TEST_F(VisionStub, ThreeFailuresGiveTheLastErrorAfterTheRetries) {
    stub->fail_next(GeminiStub::Fault::ServerError, 2);
    stub->fail_next(GeminiStub::Fault::RateLimited);
    try {
        describe_image(picture(32, 32, 3));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), StartsWith("Gemini API call failed after 3 retries: Gemini API "
                                         "error: HTTP 429 RESOURCE_EXHAUSTED"));
    }
    EXPECT_THAT(pauses(), ElementsAre(2.0, 4.0));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 3);
}

// For a description an empty reply is a valid result, so it is returned as it is. Speech synthesis
// treats the same fault as an error.
TEST_F(VisionStub, EmptyReplyIsAnEmptyDescriptionWithoutRetry) {
    stub->fail_next(GeminiStub::Fault::Empty);
    EXPECT_EQ(describe_image(picture(32, 32, 3)), "");
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 1);
    EXPECT_TRUE(pauses().empty());
}

TEST_F(VisionStub, HangIsAbandonedByTheWatchdogAndItsLateReplyIgnored) {
    // Shorter than the 3 s hang, so the first attempt is given up after 1 s. The single pause of 2
    // s is logged and the second attempt answers.
    set_watchdog_seconds_for_tests(1.0);
    stub->set_hang_seconds(3.0);
    stub->fail_next(GeminiStub::Fault::Hang);
    EXPECT_EQ(describe_image(picture(32, 32, 3)), "A stand-in description of a 32x32 RGB picture.");
    EXPECT_THAT(pauses(), ElementsAre(2.0));
    // The abort flag closes the abandoned connection, which the stand-in notices when it writes.
    for (int i = 0; i < 50 && stub->abandoned_hangs() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stub->abandoned_hangs(), 1);
    // A later call is not disturbed by the abandoned one.
    EXPECT_EQ(describe_image(picture(16, 16, 1)), "A stand-in description of a 16x16 L picture.");
}

// Each of the three attempts is cut off after 0.5 s, yet the text says 60s: the message doesn't
// report the limit set for tests.
TEST_F(VisionStub, ServiceThatNeverAnswersFailsWithTheWatchdogText) {
    set_watchdog_seconds_for_tests(0.5);
    stub->fail_next(GeminiStub::Fault::Hang, 3);
    try {
        describe_image(picture(32, 32, 3));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Gemini API call failed after 3 retries: Gemini call exceeded 60s");
    }
    EXPECT_THAT(pauses(), ElementsAre(2.0, 4.0));
}

TEST_F(VisionStub, ClientTimeOutBeforeTheWatchdogAlsoGivesTheWatchdogText) {
    // The client's transfer limit (GEMINI_HTTP_TIMEOUT_S) always ends an attempt before the
    // watchdog (15 s later) does.
    config::set("GEMINI_HTTP_TIMEOUT_S", 1);
    // Configuring with another key and then with the original one makes the client take up the new
    // time limit. The setting has to be changed before this.
    configure_api("another-key");
    configure_api(test::kFakeKey);
    stub->set_hang_seconds(5.0);
    stub->fail_next(GeminiStub::Fault::Hang, 3);
    try {
        describe_image(picture(32, 32, 3));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        // Here the text follows GEMINI_HTTP_TIMEOUT_S, which was set to 1.
        EXPECT_STREQ(e.what(), "Gemini API call failed after 3 retries: Gemini call exceeded 1s");
    }
    EXPECT_THAT(pauses(), ElementsAre(2.0, 4.0));
    // Undoes the short limit for later tests. The defaults must be back before the final
    // `configure_api`, so that the client is set up with them; the fixture's TearDown resets the
    // settings but doesn't configure the client.
    configure_api("another-key");
    config::reset_to_defaults();
    configure_api(test::kFakeKey);
}

// A cancel during an unanswered request aborts the transfer and ends the call, with no retry:
// quitting never waits out an attempt.
TEST_F(VisionStub, ACancelAbortsTheRequestInFlightWithoutRetrying) {
    stub->set_hang_seconds(20.0);
    // Three hangs are queued so that a retry would hang too and show up in the count and the
    // elapsed time.
    stub->fail_next(GeminiStub::Fault::Hang, 3);
    std::atomic<bool> cancel = false;
    std::thread press([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(describe_image(picture(32, 32, 3), std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, [&] { return cancel.load(); }),
                 DescriptionCancelled);
    // The thread writes to the local `cancel`, so it is joined before anything can leave the test.
    press.join();
    // Far less than one 20 s hang: the call did not wait for the service.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 1);
    EXPECT_TRUE(pauses().empty());
    for (int i = 0; i < 50 && stub->abandoned_hangs() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stub->abandoned_hangs(), 1);
}

TEST_F(VisionStub, ConcurrentCallsStartAtLeastTheSpacingApart) {
    config::set("GEMINI_API_DELAY_SECONDS", 0.5);
    // Makes a first start from which the next call has to keep its distance. The two threads then
    // compete for the following slots.
    describe_image(picture(16, 16, 3));
    const vips::VImage img = picture(16, 16, 3);
    std::thread a([&] { describe_image(img); });
    std::thread b([&] { describe_image(img); });
    a.join();
    b.join();
    const auto requests = stub->requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& r : requests) {
        times.push_back(r.received);
    }
    std::sort(times.begin(), times.end());
    // Starts are 0.5 s apart; what the stand-in sees adds the time each call takes to reach it,
    // which on a loaded machine can be a good part of a tenth of a second. Calls that were not
    // spaced at all would arrive together.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(seconds(times[i] - times[i - 1]), 0.25);
    }
    // Three starts 0.5 s apart span 1.0 s. The overall limit can be tighter than the one for each
    // gap, because a delay that shortens one gap lengthens its neighbour.
    EXPECT_GE(seconds(times.back() - times.front()), 0.85);
}

// A model name with path parts is refused before anything is sent. The refusal still counts as a
// failed attempt, so the usual pauses of 2 and 4 s are logged before the error comes out.
TEST_F(VisionStub, InvalidModelNameNeverReachesTheService) {
    EXPECT_THROW(describe_image(picture(8, 8, 3), std::string("../x")), std::runtime_error);
    EXPECT_TRUE(stub->requests().empty());
    EXPECT_THAT(pauses(), ElementsAre(2.0, 4.0));
}

} // namespace
} // namespace tav::services
