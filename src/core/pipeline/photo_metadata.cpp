/*
 * Stores a picture's description in its EXIF and XMP fields through exiv2, or encodes the same XMP
 * as a packet that stands alone. The file writer tries the fullest layout first and goes on to the
 * shorter one only when exiv2 reports a JPEG segment that is too large; any other exiv2 error ends
 * the attempt. Both public writers set up the XMP toolkit before they touch it and fill their
 * fields through the same helpers.
 */
#include "core/pipeline/photo_metadata.h"

#include <exiv2/exiv2.hpp>
#include <glib.h>
#include <mutex>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// What the fields other than the alt text hold when the description fits only once.
constexpr const char* kElsewhereNote =
    "The description is in this picture's alt text (XMP Iptc4xmpCore:AltTextAccessibility): it "
    "is too long to be stored here as well.";

// The XMP toolkit must be set up once before any thread uses it; exiv2's own warnings would
// land on the terminal, and every failure is reported through its exception instead.
void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// A distinct language gets a second copy of the text beside "x-default". With "de", a 20 KB
// description takes 40 KB in one field and 80 KB over the two that set_xmp fills, which a JPEG
// cannot hold, while the `once` layout needs little more than 20 KB.
Exiv2::LangAltValue lang_alt(const std::string& text, const std::string& language) {
    Exiv2::LangAltValue alt;
    alt.value_["x-default"] = text;
    if (!language.empty() && language != "x-default") {
        alt.value_[language] = text;
    }
    return alt;
}

void set_xmp(Exiv2::XmpData& xmp, const std::string& text, const std::string& language) {
    const Exiv2::LangAltValue alt = lang_alt(text, language);
    xmp["Xmp.iptc.AltTextAccessibility"].setValue(&alt);
    xmp["Xmp.dc.description"].setValue(&alt);
}

// Opens `file`, sets the fields and writes them back; exiv2 leaves the file as it was when the
// write fails.
void write_fields(const fs::path& file, const std::string& text, const std::string& language,
                  DescriptionFit fit) {
    // Opened anew for each layout, so the second attempt starts from the metadata stored in the
    // file and not from fields the failed one had set.
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (fit == DescriptionFit::whole) {
        set_xmp(image->xmpData(), text, language);
        exif["Exif.Image.ImageDescription"] = ascii_description(text);
    } else {
        // With no language given, only "x-default" is filled, so the text is stored a single time.
        const Exiv2::LangAltValue alt = lang_alt(text, "");
        const Exiv2::LangAltValue note = lang_alt(kElsewhereNote, "");
        image->xmpData()["Xmp.iptc.AltTextAccessibility"].setValue(&alt);
        image->xmpData()["Xmp.dc.description"].setValue(&note);
        exif["Exif.Image.ImageDescription"] = std::string(kElsewhereNote);
    }
    // Looked up first because indexing exif with a missing key would add the tag to a picture that
    // had none.
    if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end()) {
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
    }
    image->writeMetadata();
}

bool too_large(const Exiv2::AnyError& e) {
    return e.code() == Exiv2::kerTooLargeJpegSegment;
}

} // namespace

std::string ascii_description(const std::string& text) {
    // The "C" locale keeps the spelling the same whatever the user's locale is. The returned
    // string belongs to the caller, hence the g_free.
    gchar* ascii = g_str_to_ascii(text.c_str(), "C");
    std::string out = ascii ? ascii : "";
    g_free(ascii);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return out;
}

DescriptionFit write_photo_description(const fs::path& file, const std::string& text,
                                       const std::string& language) {
    init_exiv2();
    const std::string name = file.filename().string();
    try {
        // The order matters: the first layout that fits wins, and the returned value tells the
        // caller which one it was.
        for (const DescriptionFit fit : {DescriptionFit::whole, DescriptionFit::once}) {
            try {
                write_fields(file, text, language, fit);
                return fit;
            } catch (const Exiv2::AnyError& e) {
                if (!too_large(e)) {
                    throw;
                }
            }
        }
    } catch (const Exiv2::AnyError& e) {
        throw std::runtime_error("Couldn't write the description into " + name + " (" + e.what() +
                                 ").");
    }
    // Reached only when both layouts were too large. The size given is in bytes, so accented
    // letters count more than once.
    throw DescriptionTooLong("The description (" + std::to_string(text.size()) +
                             " bytes) is too long for this picture's metadata, which holds at "
                             "most 64 KB; shorten it to export this picture.");
}

std::string description_xmp_packet(const std::string& text, const std::string& language) {
    init_exiv2();
    Exiv2::XmpData xmp;
    set_xmp(xmp, text, language);
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
        throw std::runtime_error("Couldn't make the description's XMP sidecar.");
    }
    return packet;
}

} // namespace tav::pipeline
