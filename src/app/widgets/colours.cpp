/*
 * Turns colour roles into concrete colours for the light or dark appearance, and decides which
 * appearance is in use. A role gives a pair of colours, and resolve() or css() picks one side by
 * asking Theme. Theme weighs three inputs: the chosen mode, the desktop portal's answer and the
 * desktop's own palette. Whenever one of them changes, apply() decides again, installs the
 * application palette and emits changed(). Strings from css() and button_css() are fixed when
 * made, so callers rebuild them on that signal, for which follow() exists.
 */
#include "app/widgets/colours.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QStyle>
#include <QStyleFactory>
#include <array>

namespace tav::widgets {

namespace {

// X11 rgb.txt: the grey levels are not an even rounding of N × 2.55, so they come from the table.
constexpr std::array<int, 101> kGreys = {
    0,   3,   5,   8,   10,  13,  15,  18,  20,  23,  26,  28,  31,  33,  36,  38,  41,
    43,  46,  48,  51,  54,  56,  59,  61,  64,  66,  69,  71,  74,  77,  79,  82,  84,
    87,  89,  92,  94,  97,  99,  102, 105, 107, 110, 112, 115, 117, 120, 122, 125, 127,
    130, 133, 135, 138, 140, 143, 145, 148, 150, 153, 156, 158, 161, 163, 166, 168, 171,
    173, 176, 179, 181, 184, 186, 189, 191, 194, 196, 199, 201, 204, 207, 209, 212, 214,
    217, 219, 222, 224, 227, 229, 232, 235, 237, 240, 242, 245, 247, 250, 252, 255};

// The portal's bus name, object path and settings interface, then the namespace and key of the one
// setting used here.
const QString kPortalService = "org.freedesktop.portal.Desktop";
const QString kPortalPath = "/org/freedesktop/portal/desktop";
const QString kPortalSettings = "org.freedesktop.portal.Settings";
const QString kAppearance = "org.freedesktop.appearance";
const QString kColorScheme = "color-scheme";

// The portal wraps the value in one or two variants depending on its version.
int unwrap_scheme(QVariant value) {
    // Peels until something other than a QDBusVariant is left, so the depth of wrapping does not
    // matter.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // Only 0, 1 and 2 are passed on. A value such as 7, or one that is not a number, becomes -1,
    // and apply() then goes by the palette's lightness.
    return ok && scheme <= 2 ? static_cast<int>(scheme) : -1;
}

// A complete palette of fixed colours that takes nothing from the desktop. Input areas (Base) are
// darker than the window around them.
QPalette dark_palette() {
    QPalette p;
    const QColor window(0x2b, 0x2d, 0x31);
    const QColor base(0x1e, 0x1f, 0x22);
    const QColor text(0xe8, 0xea, 0xed);
    const QColor disabled(0x80, 0x84, 0x8a);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::ToolTipText, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4a, 0x4d, 0x52));
    p.setColor(QPalette::Midlight, QColor(0x3f, 0x42, 0x47));
    p.setColor(QPalette::Mid, QColor(0x30, 0x32, 0x36));
    p.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1b));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0x1f, 0x6a, 0xa5));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x5a, 0xa6, 0xe0));
    // Has to come after the calls above: setColor() without a group writes all groups, and would
    // overwrite these disabled colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    return p;
}

// Keeps the desktop's own palette when its window colour is light, so the user's desktop colours
// survive. A window lightness below 128 means a dark desktop, whose palette would not suit the
// light mode.
QPalette light_palette(const QPalette& desktop) {
    if (desktop.color(QPalette::Window).lightness() >= 128) {
        return desktop;
    }
    // create() hands over ownership and may return null. The palette is copied out before the
    // style is deleted, and deleting null does nothing.
    QStyle* fusion = QStyleFactory::create("Fusion");
    QPalette p = fusion != nullptr ? fusion->standardPalette() : QPalette(Qt::white);
    delete fusion;
    return p;
}

} // namespace

// Ignores case and surrounding spaces. "gray50" reads entry 50 of the table, 127, where rounding
// 127.5 would have given 128. Names such as "red" are not looked up and give an invalid colour.
QColor named_colour(const QString& name) {
    const QString lower = name.trimmed().toLower();
    for (const QString& prefix : {QStringLiteral("gray"), QStringLiteral("grey")}) {
        // The size test lets a bare "gray" fall through to the invalid colour at the end, since it
        // carries no level.
        if (lower.startsWith(prefix) && lower.size() > prefix.size()) {
            bool ok = false;
            const int level = lower.mid(prefix.size()).toInt(&ok);
            // This range check also guards the table, which has exactly the entries 0 to 100.
            if (!ok || level < 0 || level > 100) {
                return {};
            }
            const int v = kGreys[static_cast<size_t>(level)];
            return QColor(v, v, v);
        }
    }
    if (lower.startsWith('#')) {
        return QColor::fromString(lower);
    }
    return {};
}

ColourPair pair(const QString& light, const QString& dark) {
    return {named_colour(light), named_colour(dark)};
}

ColourPair pair(const QString& both) {
    return pair(both, both);
}

// The switch has no default, so a compiler can warn when a new Role lacks its case. Each Role
// needs one, because the end of the function is marked unreachable. Roles given a single name look
// the same in both appearances.
ColourPair colour(Role role) {
    switch (role) {
    case Role::Text:
        return pair("gray10", "gray90");
    case Role::Hint:
        return pair("gray35", "gray70");
    case Role::Error:
        return pair("#b3261e", "#ff6666");
    case Role::Success:
        return pair("#127d12", "#3fbf3f");
    case Role::Warning:
        return pair("#a35f00");
    case Role::OnColour:
        return pair("#ffffff");
    case Role::OnColourOff:
        return pair("#e6e6e6");
    case Role::Accent:
        return pair("#3b8ed0", "#1f6aa5");
    case Role::AccentDeep:
        return pair("#1f6aa5");
    case Role::AccentHover:
        return pair("#144870");
    case Role::Focus:
        return pair("#1f6aa5", "#5aa6e0");
    case Role::FocusRing:
        return pair("#5aa6e0");
    case Role::Primary:
        return pair("#127d12", "#1c861c");
    case Role::PrimaryDeep:
        return pair("#0d660d", "#157015");
    case Role::PrimaryHover:
        return pair("#0b5f0b", "#136513");
    case Role::Go:
        return pair("#1a8a1a", "#2d8a2d");
    case Role::Drop:
        return pair("#1a8a1a", "#3fbf3f");
    case Role::Add:
        return pair("#3a7a3a", "#2d6e2d");
    case Role::Secondary:
        return pair("#666666", "#555555");
    // Both roles share one pair on purpose of the fall-through; a change here alters the two
    // together.
    case Role::SecondaryHover:
    case Role::Neutral:
        return pair("#555555", "#444444");
    case Role::NeutralHover:
        return pair("#444444", "#333333");
    case Role::Danger:
        return pair("#cc3333");
    case Role::DangerHover:
        return pair("#aa2222");
    case Role::Unknown:
        return pair("#888888", "#666666");
    case Role::Disabled:
        return pair("#a7abb0", "#3f4247");
    case Role::RowEven:
        // Even and odd rows differ by a small step: levels 229 and 222 in the light appearance, 46
        // and 38 in the dark one.
        return pair("gray90", "gray18");
    case Role::RowOdd:
        return pair("gray87", "gray15");
    case Role::ListBackground:
        return pair("gray92", "gray14");
    case Role::EmptyButton:
        return pair("gray85", "gray22");
    case Role::EmptyButtonText:
        return pair("gray25", "gray80");
    case Role::Canvas:
        return pair("#dddddd", "#2b2b2b");
    case Role::WarningBanner:
        return pair("#8a5e00", "#7a5400");
    case Role::InfoBanner:
        return pair("#cfe0f2", "#16324d");
    case Role::InfoBannerText:
        return pair("#143a5c", "#cfe3f5");
    case Role::Box:
        return pair("#d4d8dd", "#202227");
    case Role::CheckBorder:
        return pair("#6f747b", "#8a8f97");
    case Role::CheckBase:
        return pair("#ffffff", "#3a3d42");
    case Role::ToggleTrack:
        return pair("#c2c7cd", "#15171b");
    case Role::TogglePill:
        return pair("#ffffff", "#50535d");
    case Role::TogglePillOff:
        return pair("#d7dade", "#33363d");
    case Role::TogglePillText:
        return pair("#1b1d22", "#ffffff");
    case Role::ToggleText:
        return pair("#5b6066", "#9aa0a8");
    case Role::ToggleTextOff:
        return pair("#656a70", "#8a8f97");
    }
    Q_UNREACHABLE();
    return {};
}

// The colours are resolved now and written into the text, so the sheet has to be built again after
// a change of appearance. The order of the rules counts: where several match with equal weight the
// later one wins, so disabled comes after hover.
QString button_css(const ColourPair& background, const ColourPair& hover) {
    return QString("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                   " padding: 0 8px; } QPushButton:hover { background: %3; }"
                   " QPushButton:disabled { background: %4; color: rgba(255,255,255,150); }"
                   " QPushButton:focus { border: 2px solid %5; }")
        .arg(css(background), css(colour(Role::OnColour)), css(hover), css(colour(Role::Disabled)),
             css(colour(Role::FocusRing)));
}

// The first call creates the Theme, which needs the application object, so this and css() must
// wait until that exists. Building a pair has no such need.
QColor resolve(const ColourPair& pair) {
    return Theme::instance().dark() ? pair.dark : pair.light;
}

// HexRgb leaves out any transparency. An invalid colour comes out as "#000000", so a misspelt name
// shows as black.
QString css(const ColourPair& pair) {
    return resolve(pair).name(QColor::HexRgb);
}

Theme& Theme::instance() {
    // Parented to the application so that it goes with it; made on the interface thread.
    static Theme* theme = new Theme();
    return *theme;
}

Theme::Theme() : QObject(qApp) {
    // Must be read before apply() runs, because apply() replaces the application palette and the
    // desktop's own would be lost.
    desktop_palette_ = QApplication::palette();
    qApp->installEventFilter(this);
    ask_portal();
    // Gives a usable appearance at once, from the palette alone if the portal has not answered.
    apply();
}

void Theme::ask_portal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus portal_scheme_ stays at -1, and the palette's lightness goes on
    // deciding.
    if (!bus.isConnected()) {
        return;
    }
    // Subscribed before the value is read, so a change between the two is not missed. The
    // connection is made by name: on_portal_setting must remain a slot with exactly these argument
    // types.
    bus.connect(kPortalService, kPortalPath, kPortalSettings, "SettingChanged", this,
                SLOT(on_portal_setting(QString, QString, QDBusVariant)));
    // Asked without waiting: the palette's lightness decides until the answer arrives.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
    call << kAppearance << kColorScheme;
    // Gives up after 2000 ms. An error or a timeout leaves the scheme as it was.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QVariant> reply = *w;
        if (!reply.isError()) {
            set_portal_scheme(unwrap_scheme(reply.value()));
        }
        // The watcher is still emitting its signal here, so it is deleted later and not on the
        // spot.
        w->deleteLater();
    });
}

void Theme::on_portal_setting(const QString& ns, const QString& key, const QDBusVariant& value) {
    // The signal reports every setting the portal knows, and all but the colour scheme are
    // ignored.
    if (ns == kAppearance && key == kColorScheme) {
        set_portal_scheme(unwrap_scheme(value.variant()));
    }
}

void Theme::set_portal_scheme(int scheme) {
    portal_scheme_ = scheme;
    apply();
}

// The comparison is case-sensitive, so "Dark" counts as "system".
void Theme::set_mode(const QString& mode) {
    mode_ = (mode == "light" || mode == "dark") ? mode : QString("system");
    apply();
}

// The direct call comes first because the function is moved into the connection afterwards. Qt
// drops the connection when `context` is destroyed, so `fn` may use objects that live as long as
// it. `fn` must not be empty.
void Theme::follow(QObject* context, std::function<void()> fn) {
    fn();
    connect(this, &Theme::changed, context, [fn = std::move(fn)] { fn(); });
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // A palette change that we did not make comes from the desktop: it is the new system palette.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !applying_) {
        desktop_palette_ = QApplication::palette();
        apply();
    }
    return QObject::eventFilter(watched, event);
}

// An explicit mode wins over everything. In "system", scheme 1 means dark and 2 means light; 0 and
// -1 leave it to the desktop's window colour, so #2b2d31 with lightness 46 gives dark.
void Theme::apply() {
    bool dark = false;
    if (mode_ == "dark") {
        dark = true;
    } else if (mode_ == "system") {
        dark = portal_scheme_ == 1 ||
               (portal_scheme_ != 2 && desktop_palette_.color(QPalette::Window).lightness() < 128);
    }
    // Set before the palette, so code that reacts to the palette change already resolves pairs to
    // the new appearance.
    dark_ = dark;
    applying_ = true;
    QApplication::setPalette(dark ? dark_palette() : light_palette(desktop_palette_));
    applying_ = false;
    // Emitted on each call, even when the result is the same as before, so functions passed to
    // follow() must be fit to run repeatedly.
    Q_EMIT changed();
}

} // namespace tav::widgets

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_colours.cpp"
