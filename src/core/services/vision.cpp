/*
 * Turns a picture into a description by sending a prompt and a JPEG to Gemini or to a configured
 * description server. make_describer picks the service, and describe_with does the rest: it builds
 * the prompt, encodes the picture, waits for its turn where the service needs spacing, then makes
 * attempts until one succeeds or the failure is final. Each attempt runs on a detached thread
 * while the caller's thread watches for the reply, a cancellation and the deadline. The time of
 * the last start and the watchdog override are shared by the whole process, each under its own
 * mutex.
 */
#include "core/services/vision.h"

#include "core/config.h"
#include "core/language.h"
#include "core/services/base64.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/openai.h"
#include "core/services/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

namespace tav::services {

using Json = nlohmann::json;

namespace {

// Each element is one paragraph, which base_prompt joins with blank lines. Only the commas between
// elements separate paragraphs; neighbouring literals without a comma run together into one.
const char* const kParagraphs[] = {
    "You are generating an audio description of a photograph or graphic for WCAG 2.1 "
    "accessibility compliance — for a listener who cannot see the image. Describe what the "
    "image shows in clear, flowing prose meant to be read aloud.",
    "Convey any meaningful text in the image — titles, headings, labels, signs, captions, "
    "key numbers or data — by weaving it into the description at the point where it "
    "naturally belongs, following the image's logical reading order. When the exact wording "
    "matters (a title, a sign, a slogan, a web address), quote it word-for-word in quotation "
    "marks within the sentence; otherwise convey its meaning naturally in your own words. Do "
    "NOT open with, or include, a separate up-front list of the text — integrate it into the "
    "narrative instead. Never invent text that is not present. You may skip incidental "
    "boilerplate (such as the small print spelled out inside a logo) unless it carries "
    "important information.",
    "Also describe the visual content so the listener understands both what the image says "
    "and what it looks like: the main subject, the setting, notable people or objects, "
    "colors, symbols, and the overall layout or composition.",
    "Be factual and neutral. Do not begin with phrases like 'the image shows', 'this is a "
    "photo of', or 'we can see' — describe the content directly. Write in clear prose "
    "suitable for being read aloud. Do not use markdown, bullet points, or headings. If the "
    "image contains nothing meaningful to describe (e.g. a blank or solid-color image), say "
    "so briefly.",
};

// build_prompt adds this for the detail "brief" and the next sentence for "detailed"; another
// value leaves the base prompt as it is.
const char* const kBriefSentence =
    "Keep the description brief: two or three sentences on the main subject and any essential "
    "text.";
const char* const kDetailedSentence =
    "Give a detailed description: go through the layout from left to right, and describe the "
    "colors, textures, people's expressions and clothing, and every piece of visible text.";

// The request to write in a language other than English, which names it in English.
std::string language_paragraph(std::string_view name) {
    const std::string n(name);
    return "Write the whole description in " + n +
           ". Read any visible text exactly as it is written; when that text is in another "
           "language, quote it as written and then give its meaning in " +
           n + ".";
}

// Guards last_start, which stays empty until the first spaced call.
std::mutex rate_mutex;
std::optional<std::chrono::steady_clock::time_point> last_start;

// Guards watchdog_override, which replaces the computed limit of both describers while it is set.
std::mutex watchdog_mutex;
std::optional<double> watchdog_override;

// Spaces the starts of description calls process-wide; the lock is held while sleeping so that
// concurrent callers queue up behind each other.
void rate_limit() {
    std::lock_guard lock(rate_mutex);
    const std::chrono::duration<double> spacing(config::get_float("GEMINI_API_DELAY_SECONDS"));
    // The first call goes straight through. With a spacing of 4 s and a last start 1.5 s ago, the
    // caller sleeps 2.5 s; a spacing of zero never sleeps.
    if (last_start) {
        const auto elapsed = std::chrono::steady_clock::now() - *last_start;
        if (elapsed < spacing) {
            std::this_thread::sleep_for(spacing - elapsed);
        }
    }
    // Taken after the sleep, so the next caller measures from the real start and not from the
    // moment this one began to queue.
    last_start = std::chrono::steady_clock::now();
}

double watchdog_seconds() {
    std::lock_guard lock(watchdog_mutex);
    if (watchdog_override) {
        return *watchdog_override;
    }
    // The 15 extra seconds let the client's own time-out end the transfer first: a setting of 60
    // gives a watchdog of 75.
    return static_cast<double>(config::get_int("GEMINI_HTTP_TIMEOUT_S") + 15);
}

// One attempt on a thread of its own. When the watchdog gives up or the caller cancels, the abort
// flag stops the transfer; the thread owns everything it touches, so its late end cannot affect a
// later call.
std::string run_attempt(const std::shared_ptr<const Describer>& describer,
                        const std::shared_ptr<const std::string>& jpeg,
                        const std::shared_ptr<const std::string>& prompt, double wait_s,
                        const std::function<bool()>& cancelled) {
    // Shared by the waiting caller and the worker thread, and kept alive by whichever of them
    // finishes last.
    struct Call {
        std::atomic<bool> abort{false};
        std::promise<std::string> result;
    };
    auto call = std::make_shared<Call>();
    std::future<std::string> reply = call->result.get_future();
    // The lambda copies the shared pointers, so the describer, picture and prompt outlive a caller
    // that has given up. An exception leaving a thread would end the program, so it is stored in
    // the promise and comes out again at reply.get().
    std::thread([describer, jpeg, prompt, call] {
        try {
            call->result.set_value(describer->describe_once(*jpeg, *prompt, call->abort));
        } catch (...) {
            call->result.set_exception(std::current_exception());
        }
    }).detach();
    // A duration counted in double does not convert to the clock's own duration implicitly, hence
    // the cast.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wait_s));
    // Wakes at least every 100 ms to notice a cancellation. The reply is looked at first, so one
    // that has arrived wins over a cancellation or deadline noticed in the same round.
    for (;;) {
        const auto step =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (reply.wait_until(step) == std::future_status::ready) {
            break;
        }
        if (cancelled && cancelled()) {
            call->abort = true;
            throw DescriptionCancelled();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            call->abort = true;
            // Whichever limit ends an unanswered attempt (the watchdog or the client's own
            // transfer time-out, which comes first), the attempt fails with the same words.
            throw RequestFailed(describer->exceeded_text(), FailureScope::Outage,
                                describer->exceeded_text());
        }
    }
    // get() rethrows whatever the worker stored. A client time-out is given the watchdog's wording
    // here, and other errors pass through unchanged.
    try {
        return reply.get();
    } catch (const GeminiTimeout&) {
        throw RequestFailed(describer->exceeded_text(), FailureScope::Outage,
                            describer->exceeded_text());
    } catch (const ServerError& e) {
        // Only a time-out without an HTTP status is reworded; one that came with a status keeps
        // its own message. The replacement is still a ServerError, so describe_with decides about
        // a retry in the same way.
        if (e.failure() == ServerFailure::TimedOut && e.http_status() == 0) {
            throw ServerError(describer->exceeded_text(), ServerFailure::TimedOut);
        }
        throw;
    }
}

// Waits `seconds` unless the caller cancels first.
void pause_unless_cancelled(double seconds, const std::function<bool()>& cancelled) {
    // The pause takes the same callback, and the check after it turns a cancellation during the
    // wait into the exception that describe_with lets through.
    pause_for(seconds, cancelled);
    if (cancelled && cancelled()) {
        throw DescriptionCancelled();
    }
}

// Sends the prompt and the picture in a single request, with the JPEG inline as base64. The const
// client is shared, so a worker thread left behind still has a live one.
class GeminiDescriber : public Describer {
public:
    GeminiDescriber(std::shared_ptr<const GeminiClient> client, std::string model)
        : client_(std::move(client)), model_(std::move(model)) {}
    std::string describe_once(const std::string& jpeg, const std::string& prompt,
                              const std::atomic<bool>& abort) const override {
        const Json parts = Json::array(
            {Json{{"text", prompt}}, Json{{"inlineData", Json{{"mimeType", "image/jpeg"},
                                                              {"data", encode_base64(jpeg)}}}}});
        return reply_text(client_->generate_content(model_, parts, nullptr, &abort));
    }
    double attempt_limit_s() const override { return watchdog_seconds(); }
    // Names the client's time-out from the settings, not the watchdog limit, which is 15 s longer.
    std::string exceeded_text() const override {
        return "Gemini call exceeded " + std::to_string(config::get_int("GEMINI_HTTP_TIMEOUT_S")) +
               "s";
    }
    std::string failed_text(long long attempts) const override {
        return "Gemini API call failed after " + std::to_string(attempts) + " retries: ";
    }
    bool spaced() const override { return true; }

private:
    std::shared_ptr<const GeminiClient> client_;
    std::string model_;
};

// Describes through the server's chat/completions call. It holds its own client, whose time-out
// sets both the attempt limit and the seconds named in the message.
class ServerDescriber : public Describer {
public:
    ServerDescriber(ServerClient client, std::string model, long long max_tokens)
        : client_(std::move(client)), model_(std::move(model)), max_tokens_(max_tokens) {}
    std::string describe_once(const std::string& jpeg, const std::string& prompt,
                              const std::atomic<bool>& abort) const override {
        return chat_reply_text(client_.post_json(
            "chat/completions", chat_request(model_, prompt, jpeg, max_tokens_), &abort));
    }
    // The client counts in milliseconds: 120000 becomes 120 s plus the margin of 15, so 135 s. An
    // override set through set_watchdog_seconds_for_tests comes first.
    double attempt_limit_s() const override {
        std::lock_guard lock(watchdog_mutex);
        if (watchdog_override) {
            return *watchdog_override;
        }
        return static_cast<double>(client_.timeout_ms()) / 1000.0 + 15.0;
    }
    std::string exceeded_text() const override {
        // Whole seconds, rounded down: 90500 ms reads as 90.
        return "The description server did not answer within " +
               std::to_string(client_.timeout_ms() / 1000) + " seconds.";
    }
    std::string failed_text(long long attempts) const override {
        return "The description server failed after " + std::to_string(attempts) +
               (attempts == 1 ? " attempt: " : " attempts: ");
    }
    // Makes describe_with skip rate_limit, so server calls neither wait for a turn nor move the
    // time of the last start.
    bool spaced() const override { return false; }

private:
    ServerClient client_;
    std::string model_;
    long long max_tokens_;
};

} // namespace

const std::string& base_prompt() {
    // Built on the first call only. Initialisation of a local static is thread-safe, and the
    // returned reference stays valid while the program runs.
    static const std::string prompt = [] {
        std::string p;
        for (const char* paragraph : kParagraphs) {
            if (!p.empty()) {
                p += "\n\n";
            }
            p += paragraph;
        }
        return p;
    }();
    return prompt;
}

DescriptionStyle style_from_settings() {
    return {config::get_string("DESCRIPTION_LANGUAGE"), config::get_string("DESCRIPTION_DETAIL")};
}

// Adds to the base prompt in a fixed order: detail, language, then the block for a re-description.
// That block appears when there is a prior text or guidance; an empty string counts as absent.
std::string build_prompt(const std::optional<std::string>& guidance,
                         const std::optional<std::string>& prior_text,
                         const DescriptionStyle& style) {
    std::string prompt = base_prompt();
    if (style.detail == "brief") {
        prompt += std::string("\n\n") + kBriefSentence;
    } else if (style.detail == "detailed") {
        prompt += std::string("\n\n") + kDetailedSentence;
    }
    // An unknown code and the default language both add nothing, so the prompt then makes no
    // mention of a language.
    if (const language::Language* lang = language::find(style.language);
        lang != nullptr && lang->code != language::kDefaultCode) {
        prompt += "\n\n" + language_paragraph(lang->english_name);
    }
    const bool has_prior = prior_text && !prior_text->empty();
    const bool has_guidance = guidance && !guidance->empty();
    if (!has_prior && !has_guidance) {
        return prompt;
    }
    prompt += "\n\n---\nThis is a re-description of the same image.";
    if (has_prior) {
        prompt += "\nThe current description is:\n\"" + trim_text(*prior_text) + "\"";
    }
    if (has_guidance) {
        prompt += "\nApply these instructions when re-describing it: " + trim_text(*guidance);
    }
    prompt += "\nProduce an improved description that follows the instructions while keeping the "
              "factual, neutral style and weaving any on-image text naturally into the prose "
              "(never as a separate up-front list).";
    return prompt;
}

// Brings any band layout and sample format to 8-bit grey or three-band colour, narrows it to the
// configured width and returns the JPEG bytes. The caller's image is unchanged, since each step
// yields a new one.
std::string encode_upload_jpeg(const vips::VImage& image) {
    vips::VImage img = image;
    const bool alpha = img.has_alpha();
    // Alpha is not counted: grey with alpha has 2 - 1 = 1 band and is grey, RGBA has 4 - 1 = 3 and
    // is not.
    const bool grey = img.bands() - (alpha ? 1 : 0) == 1;
    // JPEG has no transparency, so the picture is laid on white. White depends on the sample
    // format, and the background needs one value for each band except alpha, three for RGBA.
    if (alpha) {
        const bool wide = img.format() == VIPS_FORMAT_USHORT;
        const double white = wide ? 65535.0 : 255.0;
        img = img.flatten(vips::VImage::option()->set(
            "background", std::vector<double>(static_cast<std::size_t>(img.bands() - 1), white)));
    }
    const VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    try {
        img = img.colourspace(target);
    } catch (const vips::VError&) {
        // No known route from this layout: keep the pixel values and fix the format below.
    }
    // The shift keeps the top eight bits: 65535 becomes 255 and 32768 becomes 128. A plain cast
    // would clip all values above 255 to white.
    if (img.format() == VIPS_FORMAT_USHORT) {
        img = (img >> 8).cast(VIPS_FORMAT_UCHAR);
    } else if (img.format() != VIPS_FORMAT_UCHAR) {
        img = img.cast(VIPS_FORMAT_UCHAR);
    }
    // Ensures one band for grey and three for colour even when the conversion above failed.
    // Surplus bands are dropped; with fewer than three, the first band is repeated.
    if (grey && img.bands() != 1) {
        img = img.extract_band(0);
    } else if (!grey && img.bands() > 3) {
        img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    } else if (!grey && img.bands() < 3) {
        img = img.extract_band(0).bandjoin({img.extract_band(0), img.extract_band(0)});
    }

    const int max_width = static_cast<int>(config::get_int("GEMINI_MAX_IMAGE_WIDTH"));
    // A limit of zero or less turns scaling off, and a narrower picture is never enlarged.
    if (max_width > 0 && img.width() > max_width) {
        const int width = img.width();
        const int height = img.height();
        // The 64-bit product cannot overflow for int sizes. With a limit of 1600, 4000 × 3000
        // gives 1200 rows; 10000 × 2 would give 0, which max raises to 1.
        const int target_h =
            std::max(1, static_cast<int>(static_cast<long long>(height) * max_width / width));
        // The vertical scale is worked out from the rounded height, so it can differ slightly from
        // the horizontal one: 1000 × 333 narrowed to 500 aims at 166 rows, not 166.5.
        img = img.resize(static_cast<double>(max_width) / width,
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(target_h) / height)
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // If rounding inside resize misses the target size, embed crops the surplus or fills the
        // gap by repeating the edge pixels.
        if (img.width() != max_width || img.height() != target_h) {
            img = img.embed(0, 0, max_width, target_h,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
    }
    // Only relabels the image; pixel values stay the same. After a failed conversion the old
    // interpretation would otherwise still be attached when the JPEG is saved.
    img = img.copy(vips::VImage::option()->set("interpretation", target));

    VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    // The bytes are copied before the blob's reference is dropped, because data points into the
    // blob.
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// Chooses the service from the settings as they are now; the describer keeps its model from then
// on. gemini_model has no effect when the server is in use.
std::shared_ptr<const Describer> make_describer(const std::optional<std::string>& gemini_model) {
    if (description_uses_server()) {
        const std::string model = trim_text(config::get_string("DESCRIPTION_SERVER_MODEL"));
        // A missing or malformed model name fails here, before a picture is encoded or a request
        // sent.
        if (!config::is_valid_server_name(model)) {
            throw std::invalid_argument("No model is set for the description server. Choose the "
                                        "server's vision model in the settings.");
        }
        // The token limit is at least 16, so a setting of 5 is sent as 16.
        return std::make_shared<const ServerDescriber>(
            description_server(), model,
            std::max<long long>(16, config::get_int("DESCRIPTION_SERVER_MAX_TOKENS")));
    }
    configure_api();
    // An empty model name counts as absent and takes the GEMINI_MODEL setting.
    return std::make_shared<const GeminiDescriber>(get_client(),
                                                   (gemini_model && !gemini_model->empty())
                                                       ? *gemini_model
                                                       : config::get_string("GEMINI_MODEL"));
}

// Makes a new describer for this one picture; a caller that already holds one can use
// describe_with directly.
std::string describe_image(const vips::VImage& image, const std::optional<std::string>& model_name,
                           const std::optional<std::string>& guidance,
                           const std::optional<std::string>& prior_text,
                           const std::optional<DescriptionStyle>& style,
                           const std::function<bool()>& cancelled) {
    return describe_with(make_describer(model_name), image, guidance, prior_text,
                         style ? *style : style_from_settings(), cancelled);
}

// Returns the trimmed reply of the first attempt that succeeds. Failures leave as RequestFailed, a
// cancellation as DescriptionCancelled, and an encoding problem as a plain runtime_error that is
// not retried.
std::string describe_with(const std::shared_ptr<const Describer>& describer,
                          const vips::VImage& image, const std::optional<std::string>& guidance,
                          const std::optional<std::string>& prior_text,
                          const DescriptionStyle& style, const std::function<bool()>& cancelled) {
    // Prompt and picture are held by shared pointers because an abandoned attempt may still be
    // reading them after this function has thrown.
    const auto prompt =
        std::make_shared<const std::string>(build_prompt(guidance, prior_text, style));
    std::shared_ptr<const std::string> jpeg;
    try {
        jpeg = std::make_shared<const std::string>(encode_upload_jpeg(image));
    } catch (const vips::VError& e) {
        throw std::runtime_error(std::string("The picture could not be prepared for upload: ") +
                                 e.what());
    }

    // Comes after encoding, so a picture that cannot be prepared takes no turn. It runs once per
    // description; later attempts are held apart by the pauses in the loop.
    if (describer->spaced()) {
        rate_limit();
    }

    // Counts attempts in total, the first included: 3 means at most three requests. Zero or less
    // still makes one, through the max in the loop.
    const long long retries = config::get_int("GEMINI_MAX_RETRIES");
    const double wait_s = describer->attempt_limit_s();
    std::string last_error;
    FailureScope last_scope = FailureScope::Request;
    std::string last_summary;
    // Keeps what the final error needs, since the exception itself is gone once its handler ends.
    // The code after the loop is reached only after a failure, so these values are set by then.
    const auto note = [&](const std::exception& e) {
        last_error = e.what();
        last_scope = failure_scope(e);
        last_summary = failure_summary(e);
    };
    for (long long attempt = 0; attempt < std::max(retries, 1LL); ++attempt) {
        if (cancelled && cancelled()) {
            throw DescriptionCancelled();
        }
        // Declared inside the loop so that a wait asked for by one reply does not carry over to
        // the next attempt.
        std::optional<double> asked;
        try {
            return trim_text(run_attempt(describer, jpeg, prompt, wait_s, cancelled));
        } catch (const DescriptionCancelled&) {
            // Leaves at once, without being noted as a failure or tried again.
            throw;
        } catch (const ServerError& e) {
            // A transfer reported as cancelled counts as the caller's wish only if the callback
            // confirms it; otherwise it is handled like other server failures.
            if (e.failure() == ServerFailure::Cancelled && cancelled && cancelled()) {
                throw DescriptionCancelled();
            }
            note(e);
            // A final failure keeps the server's own message, without the failed_text prefix about
            // the number of attempts.
            if (!e.worth_retrying()) {
                throw RequestFailed(last_error, last_scope, last_summary);
            }
            asked = e.retry_after();
        } catch (const std::exception& e) {
            note(e);
            // Other scopes, such as the Outage of a watchdog time-out, go on to the pause and the
            // next attempt.
            if (last_scope == FailureScope::Refusal) {
                // Another attempt cannot mend a refused key or an unknown model.
                throw RequestFailed(last_error, last_scope, last_summary);
            }
        }
        // There is no pause after the last attempt. A wait the server asked for is capped at 60 s,
        // so 300 becomes 60; without one the pauses double: 2, 4, 8 seconds.
        if (attempt + 1 < retries) {
            pause_unless_cancelled(asked ? std::min(*asked, 60.0)
                                         : std::pow(2.0, static_cast<double>(attempt + 1)),
                                   cancelled);
        }
    }
    // The message joins the service's prefix to the last error; scope and summary also come from
    // the last attempt, not from earlier ones.
    throw RequestFailed(describer->failed_text(retries) + last_error, last_scope, last_summary);
}

// An empty value brings back the computed limits. describe_with reads the limit once before its
// loop, so a change does not reach a description already making attempts.
void set_watchdog_seconds_for_tests(std::optional<double> seconds) {
    std::lock_guard lock(watchdog_mutex);
    watchdog_override = seconds;
}

} // namespace tav::services
