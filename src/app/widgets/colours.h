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
