// The one theme helper: colour pairs (light, dark) resolved to the current appearance, the Tk grey
// names, and the appearance itself ("system", "light" or "dark"), re-resolved when the desktop's
// colour scheme or the application palette changes.
#pragma once

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>
#include <functional>

namespace tav::widgets {

// A colour for the light appearance and one for the dark appearance.
struct ColourPair {
    QColor light;
    QColor dark;
};

// A colour from "#rrggbb" or a Tk grey name ("gray0" … "gray100", also "grey…"); an unknown name
// gives an invalid colour.
QColor named_colour(const QString& name);

// A pair from two names; one name for both appearances.
ColourPair pair(const QString& light, const QString& dark);
ColourPair pair(const QString& both);

// What a colour is for. Every colour the window paints comes from the one table behind
// colour(), so contrast is tuned in one place.
enum class Role {
    Text,        // ordinary text of the status line
    Hint,        // secondary text: hints, notes, estimates
    Error,       // error text; the Rejected and Delete buttons
    Success,     // "Ready", a check that passed
    Warning,     // a narration longer than advised
    OnColour,    // text on a coloured button
    OnColourOff, // that text while the button is disabled
    Accent,      // the selection, the Generate buttons
    AccentDeep,  // the rows' Text and Voice chips, blue buttons
    AccentHover,
    Focus,       // the focus ring of a segmented toggle
    FocusRing,   // the focus ring of a coloured button
    Primary,     // Create Videos, Apply, a key that works
    PrimaryDeep, // "In…", a setting just applied
    PrimaryHover,
    Go,        // a row's Create and Play, the editors' Done and Regenerate
    Drop,      // the drop indicator, a handle being dragged
    Add,       // "Add more images"
    Secondary, // Reject, Deselect, Cancel, Dismiss
    SecondaryHover,
    Neutral, // New, Open, Save As, Settings; a row's Play at rest
    NeutralHover,
    Danger, // Stop, error details, no key
    DangerHover,
    Unknown,  // the API light before the key is known
    Disabled, // a coloured button that is disabled
    RowEven,
    RowOdd,
    ListBackground,
    EmptyButton,
    EmptyButtonText,
    Canvas, // behind the framing editor's picture
    WarningBanner,
    InfoBanner,
    InfoBannerText,
    Box, // the dissolve check boxes' frame
    CheckBorder,
    CheckBase,
    ToggleTrack,
    TogglePill,
    TogglePillOff,
    TogglePillText,
    ToggleText,
    ToggleTextOff,
};

// The pair for a role.
ColourPair colour(Role role);

// The style sheet of a coloured button: white text on `background`, `hover` under the pointer,
// the Disabled colour while disabled, and the focus ring.
QString button_css(const ColourPair& background, const ColourPair& hover);

// The pair's colour for the current appearance.
QColor resolve(const ColourPair& pair);

// "#rrggbb" of the pair's current colour, for style sheets.
QString css(const ColourPair& pair);

// The application's appearance. One instance, made on first use; it lives as long as the
// application object.
class Theme : public QObject {
    Q_OBJECT
public:
    static Theme& instance();

    // "system", "light" or "dark"; anything else counts as "system".
    void set_mode(const QString& mode);
    QString mode() const { return mode_; }

    // True when the dark colours are in use.
    bool dark() const { return dark_; }

    // Runs `fn` now and again after every change of appearance, while `context` lives.
    void follow(QObject* context, std::function<void()> fn);

    // The desktop's answer to "prefers dark?" as the portal gave it (tests set it directly):
    // 1 = dark, 2 = light, 0 = no preference, -1 = unknown.
    void set_portal_scheme(int scheme);

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void on_portal_setting(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    Theme();
    void ask_portal();
    void apply();

    QString mode_ = "system";
    int portal_scheme_ = -1;
    bool dark_ = false;
    bool applying_ = false;
    QPalette desktop_palette_;
};

} // namespace tav::widgets
