/*
 * Reads one picture's JSON entry on demand: nothing is cached, so each getter looks its member up
 * again and later changes to the entry show through.
 */
#include "core/project/entry.h"

#include "core/source_file.h"

namespace tav::project {

long long EntryView::id() const {
    // A stored id may itself be 0, so code that must tell a missing id apart has to ask
    // id_if_any().
    return id_if_any().value_or(0);
}

std::optional<long long> EntryView::id_if_any() const {
    return entry_int(*entry_, "id");
}

std::string EntryView::status() const {
    return entry_string(*entry_, "status");
}

std::string EntryView::description() const {
    return entry_string(*entry_, "description");
}

std::string EntryView::spoken_text() const {
    return clean_description(strip_text(description()));
}

std::filesystem::path EntryView::source_file() const {
    return entry_source_file(*entry_);
}

std::string EntryView::source_path() const {
    return entry_string(*entry_, "source_path");
}

std::string EntryView::thumb_path() const {
    return entry_string(*entry_, "thumb_path");
}

double EntryView::order_index() const {
    return entry_number(*entry_, "order_index").value_or(0);
}

std::optional<long long> EntryView::tts_ms() const {
    return entry_int(*entry_, "tts_ms");
}

std::string EntryView::audio_fallback() const {
    return entry_string(*entry_, "audio_fallback");
}

std::string EntryView::audio_voice() const {
    return entry_string(*entry_, "audio_voice");
}

std::optional<SpeechEngine> EntryView::audio_engine() const {
    const auto found = entry_->find("audio_engine");
    // A value of another type is turned away here, because get<std::string>() throws on it.
    if (found == entry_->end() || !found->is_string()) {
        return std::nullopt;
    }
    return speech_engine(found->get<std::string>());
}

} // namespace tav::project
