/*
 * Turns a chosen folder or list of pictures into a saved project: it scans for pictures, makes a
 * thumbnail of each and, on request, a description, then writes the project document. The calling
 * thread starts a pool of workers that take picture indexes from a shared counter and store
 * results in one locked state, while the caller waits on a condition variable, reports progress
 * and watches for a cancel. A picture that can't be read or described is recorded as skipped and
 * the run goes on; a refusal by the description service or an unexpected exception ends it. Only
 * after the workers are joined is the state read without the lock, sorted and saved.
 */
#include "core/pipeline/analyze.h"

#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/imaging/intake.h"
#include "core/imaging/render.h"
#include "core/pipeline/decode_gate.h"
#include "core/project/document.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/vision.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Pads to at least four digits and never cuts: 7 gives "0007" and 12345 gives "12345".
std::string four_digits(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%04zu", n);
    return text;
}

// The run's shared state; the lock is never held while loading, describing or calling back.
struct RunState {
    std::mutex mutex;
    // Signalled when a picture's task ends or a worker leaves; the waiting thread checks
    // completions, failure and running_workers each time it wakes.
    std::condition_variable changed;
    Json entries = Json::array();
    Json skipped = Json::array();
    std::size_t finished = 0;    // pictures finished, successfully or not
    std::size_t completions = 0; // tasks that have ended, for the waiting thread
    // Only the first failure is kept, and analyze rethrows it once the workers are joined.
    std::exception_ptr failure;  // a job-level failure inside a worker
    std::size_t running_workers = 0;
};

// The share of the full resolution that the thumbnail (and, with text, the upload) needs.
double needed_scale(const Json& entry, const std::string& aspect_ratio, bool with_text) {
    const imaging::Size thumb = imaging::thumb_dims(aspect_ratio);
    const imaging::RenderPlan plan = imaging::resolve_render(entry, thumb.width, thumb.height);
    // Target pixels per source pixel, taking the more demanding axis: a 4000 pixel wide box pasted
    // at 400 needs 0.1, and if the height needs 0.12 the result is 0.12. The max(1, ...) keeps an
    // empty box from dividing by zero.
    double scale =
        std::max(static_cast<double>(plan.paste_size.width) / std::max(1, plan.src_box.width()),
                 static_cast<double>(plan.paste_size.height) / std::max(1, plan.src_box.height()));
    if (with_text) {
        const double width = project::entry_number(entry, "source_width").value_or(1.0);
        const double upload = static_cast<double>(config::get_int("GEMINI_MAX_IMAGE_WIDTH"));
        // The larger need wins, because one decode serves both uses. With an upload width of 1500,
        // a 6000 pixel wide source needs 0.25 even if the thumbnail would do with 0.1. An unusable
        // width falls back to full resolution.
        scale = std::max(scale, width > 0 ? upload / width : 1.0);
    }
    // Above 1 the picture would be enlarged for nothing, as for a source narrower than the upload
    // width; the lower bound keeps the scale from reaching zero.
    return std::clamp(scale, 1e-4, 1.0);
}

// Runs on a worker thread, so the callbacks in it are called from several threads at once. It ends
// in one of two ways: it records the picture as an entry or as skipped and sends a closing "text"
// event (done, imported or error), or it lets an exception out, which the worker turns into the
// failure of the whole run. with_text is a copy, so clearing it below affects this picture alone.
void analyze_one(std::size_t index, const fs::path& path, const std::string& aspect_ratio,
                 const fs::path& thumbs_dir, bool with_text,
                 const std::shared_ptr<const services::Describer>& describer,
                 const services::DescriptionStyle& style, DecodeGate& gate, RunState& state,
                 const Callbacks& cb) {
    // Callbacks number pictures from 1, while the entry and the thumbnail's file name use the
    // index from 0: the first picture is id 1 with thumbnail 0000.png.
    const long long id = static_cast<long long>(index) + 1;
    Json entry;
    Json info = Json::object();
    std::string reason;
    std::string summary;
    bool ok = false;
    try {
        if (with_text) {
            cb.image(id, "text", "start");
        }
        // The size comes from the header; the pixels are decoded only at the resolution that the
        // thumbnail and the description need, once for both.
        const imaging::HeaderFacts facts = imaging::read_header_facts(path);
        const imaging::Size size = facts.upright;
        entry = project::make_entry(static_cast<int>(index), path.string(), size.width, size.height,
                                    aspect_ratio, "");
        const fs::path thumb = thumbs_dir / (four_digits(index) + ".png");
        // Declared outside the gate's block because the description still needs the pixels after
        // the pass has been given back.
        std::optional<vips::VImage> picture;
        {
            // The description waits on the network, so only the decode and the thumbnail hold
            // the gate.
            const DecodeGate::Pass pass(
                gate, decode_peak_bytes(size.width, size.height, facts.streams_reduced));
            picture =
                imaging::load_oriented_reduced(path, needed_scale(entry, aspect_ratio, with_text));
            imaging::generate_thumbnail(entry, aspect_ratio, thumb, picture);
        }
        entry["thumb_path"] = thumb.string();
        info["thumb_path"] = thumb.string();
        info["source_width"] = entry["source_width"];
        info["source_height"] = entry["source_height"];
        // Sent before the description is asked for, so the thumbnail can be shown while the text
        // is still on its way.
        cb.image(id, "image", "done", info);
        if (with_text) {
            try {
                entry["description"] = project::clean_description(
                    services::describe_with(describer, *picture, std::nullopt, std::nullopt, style,
                                            [&cb] { return cb.cancelled(); }));
            } catch (const services::DescriptionCancelled&) {
                // The picture stays in the project without text, to be described later.
                with_text = false;
            }
        }
        ok = true;
    } catch (const services::RequestFailed& e) {
        // Leaves this function with the picture in neither list and no closing event; the worker
        // stores the exception and stops the run.
        if (e.scope() == services::FailureScope::Refusal) {
            throw; // a refused key or an unknown model ends the run: every picture would fail
        }
        reason = e.what();
        summary = e.summary();
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception become a skipped picture. Anything else
        // passes through to the worker and ends the run.
        reason = e.what();
        summary = services::failure_summary(e);
    }
    if (ok) {
        {
            // The result is stored before the closing event is sent, and the lock is released
            // first, so a callback that calls back into the application can't block the other
            // workers on this mutex.
            std::lock_guard lock(state.mutex);
            state.entries.push_back(entry);
            ++state.finished;
        }
        if (with_text) {
            Json done = Json::object();
            done["description"] = entry["description"];
            done["thumb_path"] = info["thumb_path"];
            done["source_width"] = info["source_width"];
            done["source_height"] = info["source_height"];
            cb.image(id, "text", "done", done);
        } else {
            // Reached by a run without text and also by a picture whose description was cancelled;
            // both keep their thumbnail and entry.
            cb.image(id, "text", "imported", info);
        }
    } else {
        {
            std::lock_guard lock(state.mutex);
            ++state.finished;
            state.skipped.push_back(project::make_skipped(path.string(), reason));
        }
        cb.image(id, "text", "error", Json{{"reason", reason}, {"summary", summary}});
    }
}

} // namespace

// Drops fractions and has no hours: 59.9 gives "59s", 125 gives "2m05s" and 3725 gives "62m05s".
// Negative values and NaN fail the comparison and count as 0.
std::string format_time(double seconds) {
    const long long whole = seconds > 0 ? static_cast<long long>(seconds) : 0;
    if (whole < 60) {
        return std::to_string(whole) + "s";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
    return text;
}

// Joins two sources: files the scan passed over, found by looking at the input again now, and
// pictures that were tried and failed, read from the document. The last field of the result tells
// them apart, false for the first kind and true for the second. A document without a "skipped"
// array adds nothing.
std::vector<NotImported> not_imported(const Json& input_path, const Json& document) {
    std::vector<imaging::PassedOver> passed;
    if (input_path.is_string()) {
        passed = imaging::passed_over(fs::path(input_path.get<std::string>()));
    } else if (input_path.is_array()) {
        std::vector<fs::path> chosen;
        for (const auto& p : input_path) {
            if (p.is_string()) {
                chosen.emplace_back(p.get<std::string>());
            }
        }
        passed = imaging::passed_over(chosen);
    }
    std::vector<NotImported> out;
    for (auto& item : passed) {
        out.push_back({std::move(item.path), std::move(item.reason), false});
    }
    const auto skipped = document.find("skipped");
    if (skipped != document.end() && skipped->is_array()) {
        for (const Json& item : *skipped) {
            out.push_back({project::entry_string(item, "source_path"),
                           project::entry_string(item, "reason"), true});
        }
    }
    return out;
}

fs::path analyze(const Json& input_path, const std::string& aspect_ratio,
                 const fs::path& output_dir, project::ExportMode export_mode, bool with_text,
                 const Callbacks& cb) {
    const fs::path thumbs_dir = output_dir / "thumbs";
    fs::create_directories(thumbs_dir);

    const std::string kind = project::input_kind_of(input_path);
    std::vector<fs::path> inputs;
    if (input_path.is_array()) {
        for (const auto& p : input_path) {
            // A value that isn't a string becomes an empty path here, whereas not_imported leaves
            // it out. A single input adds exactly one path, which is what lets front() be used
            // below.
            inputs.emplace_back(p.is_string() ? p.get<std::string>() : std::string());
        }
    } else {
        inputs.emplace_back(input_path.is_string() ? input_path.get<std::string>() : std::string());
    }

    cb.set_status("Loading images...");
    const std::vector<fs::path> pictures =
        input_path.is_array() ? imaging::scan_inputs(inputs) : imaging::scan_inputs(inputs.front());
    const std::size_t total = pictures.size();
    if (total == 0) {
        throw std::runtime_error("No supported image files found.");
    }
    const long long limit = config::get_int("MAX_PROJECT_IMAGES");
    // Checked before a worker starts or a description is requested, so a project that is too large
    // costs only the scan.
    if (static_cast<long long>(total) > limit) {
        throw std::runtime_error("That's " + std::to_string(total) +
                                 " images \u2014 the limit is " + std::to_string(limit) +
                                 " per project. Split the folder up.");
    }
    cb.log("Found " + std::to_string(total) + " image" + (total == 1 ? "" : "s") + ".");

    std::string model;
    // Read once, so that every description and the document agree.
    const services::DescriptionStyle style = services::style_from_settings();
    std::shared_ptr<const services::Describer> describer;
    const bool server = services::description_uses_server();
    if (with_text) {
        model = config::get_string("GEMINI_MODEL");
        describer = services::make_describer(model);
    }

    const std::string verb = with_text ? "Identifying" : "Importing";
    const std::string done_verb = with_text ? "Identified" : "Imported";
    const auto pool_start = std::chrono::steady_clock::now();
    cb.set_status(verb + " images...");

    // The workers hold references to these locals, so they are declared outside the block that
    // owns the threads and outlive them.
    RunState state;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // Describing waits on the network, so its workers follow the service's concurrency; a plain
    // import is decoding alone, bounded by the processors this process may use and by memory.
    const long long wanted =
        with_text ? std::max<long long>(1, config::get_int(server ? "DESCRIPTION_SERVER_CONCURRENCY"
                                                                  : "GEMINI_CONCURRENCY"))
                  : static_cast<long long>(import_workers());
    // No more threads than pictures: 8 wanted for 3 pictures starts 3. The total is at least 1
    // here, since an empty scan has already thrown.
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(wanted), total);
    DecodeGate gate(workers, decode_budget_bytes());
    const OneThreadPerPicture threads_per_picture(workers);
    {
        std::vector<std::jthread> pool;
        // Whatever way this block is left, workers take no new picture and are joined.
        struct StopGuard {
            std::atomic<bool>& stop;
            ~StopGuard() { stop = true; }
        };
        pool.reserve(workers);
        // Set in full before the first thread exists, so no lock is needed. If each worker counted
        // itself in, the waiting thread could see 0 before any had begun and take the run for
        // finished.
        state.running_workers = workers;
        for (std::size_t w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                // However this worker ends, the waiting thread learns that it has.
                struct Leaving {
                    RunState& state;
                    ~Leaving() {
                        {
                            std::lock_guard lock(state.mutex);
                            --state.running_workers;
                        }
                        state.changed.notify_all();
                    }
                } leaving{state};
                for (;;) {
                    if (stop.load()) {
                        return;
                    }
                    bool cancelled = false;
                    try {
                        cancelled = cb.cancelled();
                    } catch (...) {
                        // An exception leaving a thread's function would terminate the process, so
                        // a cancel check that throws counts as a cancel.
                        cancelled = true;
                    }
                    if (cancelled) {
                        return;
                    }
                    // Hands each index to one worker only. The counter may run past the total by
                    // up to one per worker, so the index is tested before it is used.
                    const std::size_t index = next.fetch_add(1);
                    if (index >= total) {
                        return;
                    }
                    try {
                        analyze_one(index, pictures[index], aspect_ratio, thumbs_dir, with_text,
                                    describer, style, gate, state, cb);
                    } catch (...) {
                        // A failure outside the picture's own steps ends the run; it is handed to
                        // the thread that runs analyze instead of escaping this one.
                        std::lock_guard lock(state.mutex);
                        if (!state.failure) {
                            state.failure = std::current_exception();
                        }
                        // Other workers see this before taking their next picture; the ones they
                        // are busy with are still completed.
                        stop = true;
                    }
                    {
                        std::lock_guard lock(state.mutex);
                        // Counted after analyze_one has updated finished, so when the caller wakes
                        // for a completion, that picture is already in the progress figure.
                        ++state.completions;
                    }
                    state.changed.notify_all();
                }
            });
        }
        // Declared after the pool and so destroyed before it: if a callback below throws, stop is
        // set before the destructors of the threads wait for them.
        StopGuard guard{stop};

        std::size_t handled = 0;
        std::size_t last_reported = 0;
        // Takes one completion per round, even when several have gathered. If the workers leave
        // early after 4 of 10 pictures, the wait returns at once for those 4, and the fifth round
        // finds nothing new and breaks.
        while (handled < total) {
            std::size_t finished = 0;
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait(lock, [&] {
                    return state.completions > handled || state.failure != nullptr ||
                           state.running_workers == 0;
                });
                if (state.failure || state.completions <= handled) {
                    break; // a failure, or every worker stopped before taking more pictures
                }
                ++handled;
            }
            // Cancelling isn't an error: the workers are joined and the code below saves a project
            // of what was finished. Pictures never taken appear neither as images nor as skipped.
            if (cb.cancelled()) {
                stop = true;
                break;
            }
            {
                std::lock_guard lock(state.mutex);
                finished = state.finished;
            }
            cb.fraction(static_cast<double>(finished) / static_cast<double>(total));
            // finished can already be ahead of handled, so rounds may see the same number twice,
            // and last_reported keeps it from being logged again. It can also jump from 4 to 6, in
            // which case the report for 5 is left out.
            if ((finished % 5 == 0 || finished == total) && finished != last_reported) {
                last_reported = finished;
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - pool_start)
                        .count();
                const std::string counts = std::to_string(finished) + "/" + std::to_string(total);
                if (finished == total) {
                    cb.log("  " + done_verb + " " + counts + " images in " + format_time(elapsed));
                } else {
                    double remaining = 0;
                    if (finished > 0 && elapsed > 0) {
                        const double rate = static_cast<double>(finished) / elapsed;
                        // Assumes the average pace so far holds: 10 of 40 pictures in 20 seconds
                        // is 0.5 per second, so the other 30 need 60 seconds, shown as "1m00s".
                        remaining = rate > 0 ? static_cast<double>(total - finished) / rate : 0;
                    }
                    cb.log("  " + done_verb + " " + counts + " (" + format_time(elapsed) +
                           " elapsed, ~" + format_time(remaining) + " remaining)");
                }
                cb.set_status(verb + " images (" + counts + ")...");
            }
        }
        for (auto& worker : pool) {
            worker.join();
        }
    }
    // Thrown before the document is built, so a failed run writes no project file, though
    // thumbnails already made stay in the output folder.
    if (state.failure) {
        std::rethrow_exception(state.failure);
    }
    cb.fraction(1.0);

    Json entries = std::move(state.entries);
    std::vector<Json> sorted(entries.begin(), entries.end());
    // Entries were appended as workers finished, an order that changes from run to run; sorting by
    // order_index makes the document independent of thread timing.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return a["order_index"].get<long long>() < b["order_index"].get<long long>();
    });
    Json images = Json::array();
    for (auto& e : sorted) {
        images.push_back(std::move(e));
    }
    // Counted now because the list is moved into the project below, while the closing log line
    // still needs the number.
    const std::size_t skipped = state.skipped.size();
    project::NewProject spec;
    spec.input_path = input_path;
    spec.input_kind = kind;
    spec.aspect_ratio = aspect_ratio;
    spec.export_mode = export_mode;
    // The model is recorded only when it was used, so an import without text or a run through the
    // description server leaves it unset.
    spec.gemini_model = with_text && !server ? std::optional<std::string>(model) : std::nullopt;
    spec.description_language = style.language;
    spec.description_detail = style.detail;
    spec.images = std::move(images);
    spec.skipped = std::move(state.skipped);
    const Json document = project::make_project(spec);
    const fs::path path =
        output_dir / project::project_file_name(project::project_base_name(input_path, kind));
    project::write_project(path, document);
    cb.log("Project saved: " + path.string());
    if (skipped > 0) {
        cb.log("  " + std::to_string(skipped) + " image(s) skipped (unreadable or API error).");
    }
    return path;
}

} // namespace tav::pipeline
