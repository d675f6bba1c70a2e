/*
 * Builds the settings form for two servers the user can choose, one that describes pictures and
 * one that speaks narration, and carries out its buttons. The constructor fills the fields from
 * the configuration; a button then reads its fields on the GUI thread, passes copies to a pool
 * worker through on_worker(), and shows the outcome in its section's result label. Saving has two
 * steps for the owner: read_fields() checks the fields and appends them to the values to be
 * written, and applied(), called once they are written, announces a changed description service.
 * Tokens take a separate path, straight to the keystore, and are not among those values.
 */
#include "app/server_settings.h"

#include "app/widgets/colours.h"
#include "core/config.h"
#include "core/services/keystore.h"
#include "core/services/openai.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <memory>

namespace tav::app {

namespace {

using Json = nlohmann::ordered_json;

const widgets::ColourPair kFailText = widgets::colour(widgets::Role::Error);
const widgets::ColourPair kOkText = widgets::colour(widgets::Role::Success);

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Surrounding white space is dropped, so a field holding only blanks counts as empty in the checks
// below.
std::string trimmed(const QLineEdit* edit) {
    return edit->text().trimmed().toStdString();
}

} // namespace

project::SpeechEngine engine_for_label(const QString& label) {
    // The server's label must match exactly, while a label that merely starts with "Gemini" is
    // enough for that engine. Everything else, an empty label included, means the system voice.
    if (label == kServerEngineLabel) {
        return project::SpeechEngine::Server;
    }
    return label.startsWith("Gemini") ? project::SpeechEngine::Gemini
                                      : project::SpeechEngine::System;
}

ServerSettings::ServerSettings(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);

    // These three are the baseline that applied() compares with later, so they hold the configured
    // values and not what the user types.
    applied_provider_ = config::get_string("DESCRIPTION_PROVIDER");
    applied_url_ = config::get_string("DESCRIPTION_SERVER_URL");
    applied_model_ = config::get_string("DESCRIPTION_SERVER_MODEL");

    add_heading(grid, "Description service");
    {
        const int row = grid->rowCount();
        auto* name = new QLabel("Describe with:", this);
        provider_ = new QComboBox(this);
        provider_->addItems({kGeminiProvider, kServerProvider});
        // Any stored provider other than "openai" shows as Gemini. The choice is set before the
        // signal is connected, because provider_changed() touches fields that are only created
        // further down.
        provider_->setCurrentText(applied_provider_ == "openai" ? kServerProvider
                                                                : kGeminiProvider);
        provider_->setAccessibleName("Describe with");
        name->setBuddy(provider_);
        grid->addWidget(name, row, 0);
        grid->addWidget(provider_, row, 1, Qt::AlignLeft);
        connect(provider_, &QComboBox::currentTextChanged, this, [this] { provider_changed(); });
    }
    describe_.address = add_entry(grid, "Server address:", qs(applied_url_),
                                  "Description server address", "http://127.0.0.1:11434/v1");
    describe_.model = add_entry(grid, "Vision model:", qs(applied_model_),
                                "Description server model", "a model that reads pictures");
    add_token_row(grid, describe_, "description server");
    describe_.test = new QPushButton("Test", this);
    describe_.test->setAccessibleName("Test the description server");
    grid->addWidget(describe_.test, grid->rowCount(), 1, Qt::AlignLeft);
    describe_.result = add_result(grid, "Description server test result");
    connect(describe_.test, &QPushButton::clicked, this, [this] { test_description(); });

    add_heading(grid, "Narration server");
    speech_.address =
        add_entry(grid, "Server address:", qs(config::get_string("SPEECH_SERVER_URL")),
                  "Narration server address", "http://127.0.0.1:8880/v1");
    speech_.model = add_entry(grid, "Speech model:", qs(config::get_string("SPEECH_SERVER_MODEL")),
                              "Narration server model", "tts-1");
    {
        const int row = grid->rowCount();
        auto* name = new QLabel("Voice:", this);
        // A layout, not a container: the label and its menu stay siblings, which is where a
        // screen reader's bridge looks for the label of an editable menu.
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 0, 0, 0);
        voice_ = new QComboBox(this);
        // The server may have no list: the user can always type a name.
        voice_->setEditable(true);
        voice_->setFixedWidth(170);
        voice_->setCurrentText(qs(config::get_string("SPEECH_SERVER_VOICE")));
        voice_->setAccessibleName("Narration server voice");
        // An editable menu is three widgets to a screen reader: the menu, its text field and its
        // drop-down list. Each needs a name of its own.
        voice_->lineEdit()->setAccessibleName("Narration server voice");
        voice_->view()->setAccessibleName("Narration server voices");
        name->setBuddy(voice_);
        list_voices_ = new QPushButton("List voices", this);
        list_voices_->setAccessibleName("List voices of the narration server");
        line->addWidget(voice_);
        line->addWidget(list_voices_);
        grid->addWidget(name, row, 0);
        grid->addLayout(line, row, 1);
        connect(list_voices_, &QPushButton::clicked, this, [this] { list_voices(); });
    }
    add_token_row(grid, speech_, "narration server");
    speech_.test = new QPushButton("Test", this);
    speech_.test->setAccessibleName("Test the narration server");
    grid->addWidget(speech_.test, grid->rowCount(), 1, Qt::AlignLeft);
    speech_.result = add_result(grid, "Narration server test result");
    connect(speech_.test, &QPushButton::clicked, this, [this] { test_speech(); });
    auto* note = new QLabel("Plain http:// only for this computer or a private network address; "
                            "otherwise https://. Tokens are kept in your system keyring.",
                            this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // A grid does not ask a wrapped label for its height: it is given it.
    note->setFixedWidth(330);
    note->setMinimumHeight(note->heightForWidth(330));
    grid->addWidget(note, grid->rowCount(), 0, 1, 2);
    // Sets the first enabled state, now that the widgets it touches exist.
    provider_changed();
}

void ServerSettings::add_heading(QGridLayout* grid, const QString& text) {
    auto* label = new QLabel(text, this);
    QFont font = label->font();
    font.setPointSize(13);
    font.setBold(true);
    label->setFont(font);
    grid->addWidget(label, grid->rowCount(), 0, 1, 2);
}

QLineEdit* ServerSettings::add_entry(QGridLayout* grid, const QString& label, const QString& value,
                                     const QString& accessible, const QString& placeholder) {
    // The row number is read once, because adding the label already raises the count: at a count
    // of 4 the label goes to row 4, and a second reading would put the field in row 5. Since each
    // helper appends below what is there, the order of calls in the constructor is the order on
    // screen.
    const int row = grid->rowCount();
    auto* name = new QLabel(label, this);
    auto* edit = new QLineEdit(value, this);
    edit->setFixedWidth(250);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(accessible);
    name->setBuddy(edit);
    grid->addWidget(name, row, 0);
    grid->addWidget(edit, row, 1, Qt::AlignLeft);
    return edit;
}

void ServerSettings::add_token_row(QGridLayout* grid, Section& section, const QString& server) {
    const int row = grid->rowCount();
    auto* name = new QLabel("Token:", this);
    auto* cell = new QWidget(this);
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(0, 0, 0, 0);
    // A stored token is never copied into a widget: the entry only ever takes a new one.
    section.token = new QLineEdit(cell);
    section.token->setEchoMode(QLineEdit::Password);
    section.token->setFixedWidth(130);
    section.token->setPlaceholderText("optional");
    section.token->setAccessibleName("New token for the " + server);
    name->setBuddy(section.token);
    section.save = new QPushButton("Save", cell);
    section.save->setAccessibleName("Save the " + server + " token");
    section.remove = new QPushButton("Delete", cell);
    section.remove->setAccessibleName("Delete the " + server + " token");
    line->addWidget(section.token);
    line->addWidget(section.save);
    line->addWidget(section.remove);
    grid->addWidget(name, row, 0);
    grid->addWidget(cell, row, 1);
    const std::string what = server.toStdString();
    // The handlers keep a reference to the section, so it must live as long as this widget. The
    // constructor passes its own members; a local Section would leave the reference dangling. The
    // server's name is captured as a copy.
    connect(section.save, &QPushButton::clicked, this,
            [this, &section, what] { save_token(section, what); });
    connect(section.remove, &QPushButton::clicked, this,
            [this, &section, what] { delete_token(section, what); });
}

QLabel* ServerSettings::add_result(QGridLayout* grid, const QString& accessible) {
    auto* label = new QLabel(this);
    // Plain text keeps an error message that happens to contain markup from being rendered as
    // such.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(330);
    label->setAccessibleName(accessible);
    grid->addWidget(label, grid->rowCount(), 0, 1, 2);
    return label;
}

void ServerSettings::provider_changed() {
    // Only the description fields follow the provider. Disabling leaves their text in place, and
    // read_fields() still checks and stores it, so an address survives a switch to Gemini and
    // back. The narration section does not depend on this choice.
    const bool server = provider_->currentText() == kServerProvider;
    for (QWidget* w :
         std::initializer_list<QWidget*>{describe_.address, describe_.model, describe_.token,
                                         describe_.save, describe_.remove, describe_.test}) {
        w->setEnabled(server);
    }
}

// The work runs off the GUI thread and so must not touch a widget; that is why the callers read
// their fields first and capture plain strings. The second function updates widgets and receives
// the error text, which the callers take as success when it is empty.
void ServerSettings::on_worker(std::function<void()> work,
                               std::function<void(const QString&)> done) {
    // The application's pool, which the application waits for when it ends.
    run_on_worker(*QThreadPool::globalInstance(), post_.handle(), std::move(work), std::move(done));
}

void ServerSettings::show_result(QLabel* label, const QString& text, bool ok) {
    label->setText(text);
    label->setStyleSheet(QString("color: %1;").arg(widgets::css(ok ? kOkText : kFailText)));
    // The count goes up before the signal, so a listener already sees the new number.
    ++results_;
    Q_EMIT result_shown();
}

void ServerSettings::save_token(Section& section, const std::string& what) {
    const std::string url = trimmed(section.address);
    const std::string token = section.token->text().trimmed().toStdString();
    if (token.empty()) {
        show_result(section.result, "Type the token first.", false);
        return;
    }
    // The field is emptied as soon as the token is taken, before the address is checked, so a
    // token that is refused has to be typed again. The button stays off until the worker reports
    // back, which prevents a second save from overlapping the first.
    section.token->clear();
    section.save->setEnabled(false);
    on_worker(
        [url, token, what] {
            // A bad address throws here, as does the refusal below, and both arrive as the error
            // text in the second function. The token is filed under the address's origin, the same
            // key that delete_token() and list_voices() use.
            const services::ServerAddress address = services::check_server_url(url, what);
            if (!services::token_may_travel(address)) {
                throw std::runtime_error("A token is kept only for an https:// server or one on "
                                         "this computer: over plain http across a network anyone "
                                         "on the way could read it.");
            }
            services::save_server_token(address.origin, token);
        },
        [this, &section](const QString& error) {
            section.save->setEnabled(true);
            show_result(section.result,
                        error.isEmpty() ? "Token saved in the system keyring." : error,
                        error.isEmpty());
        });
}

void ServerSettings::delete_token(Section& section, const std::string& what) {
    // The token is looked up by the address now in the field, which need not be the one saved in
    // the configuration.
    const std::string url = trimmed(section.address);
    on_worker(
        [url, what] {
            services::delete_server_token(services::check_server_url(url, what).origin);
        },
        [this, &section](const QString& error) {
            show_result(section.result, error.isEmpty() ? "Token deleted." : error,
                        error.isEmpty());
        });
}

void ServerSettings::test_description() {
    const std::string url = trimmed(describe_.address);
    const std::string model = trimmed(describe_.model);
    // The worker writes this string and the handler reads it afterwards, so both share its
    // ownership. A test can fail in two ways, by an exception, which arrives as the error, or by a
    // returned message, which lands here; it passed only when both are empty. The test uses what
    // is typed, saved or not.
    auto failure = std::make_shared<std::string>();
    describe_.test->setEnabled(false);
    describe_.result->setText("Testing…");
    on_worker([url, model, failure] { *failure = services::test_description_server(url, model); },
              [this, failure](const QString& error) {
                  // The user may have switched to Gemini while the test ran. Enabling the button
                  // regardless would undo what provider_changed() did.
                  describe_.test->setEnabled(provider_->currentText() == kServerProvider);
                  const std::string words = !error.isEmpty() ? error.toStdString() : *failure;
                  show_result(describe_.result,
                              words.empty() ? "Works: the model described a test picture."
                                            : qs("Failed: " + words),
                              words.empty());
              });
}

void ServerSettings::test_speech() {
    const std::string url = trimmed(speech_.address);
    const std::string model = trimmed(speech_.model);
    const std::string voice = voice_->currentText().trimmed().toStdString();
    // Works as in test_description(): the returned message lands here and an exception comes as
    // the error. This button can be enabled again unconditionally, because the provider choice
    // does not govern the narration section.
    auto failure = std::make_shared<std::string>();
    speech_.test->setEnabled(false);
    speech_.result->setText("Testing…");
    on_worker([url, model, voice,
               failure] { *failure = services::test_speech_server(url, model, voice); },
              [this, failure](const QString& error) {
                  speech_.test->setEnabled(true);
                  const std::string words = !error.isEmpty() ? error.toStdString() : *failure;
                  show_result(speech_.result,
                              words.empty() ? "Works: the server spoke a test word."
                                            : qs("Failed: " + words),
                              words.empty());
              });
}

void ServerSettings::list_voices() {
    const std::string url = trimmed(speech_.address);
    const std::string model = trimmed(speech_.model);
    auto voices = std::make_shared<std::vector<std::string>>();
    list_voices_->setEnabled(false);
    on_worker(
        [url, model, voices] {
            services::ServerAddress address = services::check_server_url(url, "narration server");
            // A token is fetched and sent only where the address allows it. Otherwise the server
            // is still asked, without one, since a server may need no token.
            std::optional<std::string> token;
            if (services::token_may_travel(address)) {
                token = services::get_server_token(address.origin);
            }
            *voices = services::list_server_voices(
                services::ServerClient(address, token, 30000, "narration server"), model);
        },
        [this, voices](const QString& error) {
            list_voices_->setEnabled(true);
            if (!error.isEmpty()) {
                show_result(speech_.result, "Failed: " + error, false);
                return;
            }
            // An empty list is not an exception, so it is handled apart from the errors. The
            // return leaves the menu and the typed name as they were.
            if (voices->empty()) {
                show_result(speech_.result,
                            "The server offers no list of voices: type the voice's name.", false);
                return;
            }
            // Clearing an editable menu also empties its text, so the user's choice is put aside
            // first and set again after the items are in. It is kept even when the server does not
            // list it; the first voice is taken only if nothing was entered.
            const QString current = voice_->currentText();
            voice_->clear();
            for (const std::string& v : *voices) {
                voice_->addItem(qs(v));
            }
            voice_->setCurrentText(current.isEmpty() ? qs(voices->front()) : current);
            // The ending follows the count: 1 gives "1 voice" and 3 gives "3 voices".
            show_result(speech_.result,
                        QString("The server offers %1 voice%2.")
                            .arg(voices->size())
                            .arg(voices->size() == 1 ? "" : "s"),
                        true);
        });
}

// Returns the message for the first field that fails, or an empty string when all pass. The values
// are appended only after the last check, so a failure leaves the caller's list as it was.
QString ServerSettings::read_fields(std::vector<std::pair<std::string, Json>>& values) const {
    std::string engine;
    // The engine chosen elsewhere in the settings comes in through the same list. If the key
    // occurs twice the later one counts, and without it the engine stays an empty string.
    for (const auto& [key, value] : values) {
        if (key == "TTS_ENGINE" && value.is_string()) {
            engine = value.get<std::string>();
        }
    }
    const bool describe_server = provider_->currentText() == kServerProvider;
    const std::string describe_url = trimmed(describe_.address);
    const std::string describe_model = trimmed(describe_.model);
    const std::string speech_url = trimmed(speech_.address);
    const std::string speech_model = trimmed(speech_.model);
    const std::string voice = voice_->currentText().trimmed().toStdString();
    // Turns the exception of a bad address into a message that can be returned.
    const auto check_url = [](const std::string& url, const std::string& what) -> QString {
        try {
            services::check_server_url(url, what);
        } catch (const std::exception& e) {
            return QString::fromStdString(e.what());
        }
        return {};
    };
    // A server in use must have every field valid, while for one not in use only what was filled
    // in is checked. With Gemini chosen, an empty address passes, but a typed one must still be a
    // valid address. The narration fields below follow the same rule, with the engine deciding
    // whether their server is in use.
    if (describe_server || !describe_url.empty()) {
        if (QString e = check_url(describe_url, "description server"); !e.isEmpty()) {
            return e;
        }
    }
    if ((describe_server || !describe_model.empty()) &&
        !config::is_valid_server_name(describe_model)) {
        return "Enter the description server's vision model (at most 200 characters).";
    }
    const bool speech_server = project::speech_engine(engine) == project::SpeechEngine::Server;
    if (speech_server || !speech_url.empty()) {
        if (QString e = check_url(speech_url, "narration server"); !e.isEmpty()) {
            return e;
        }
    }
    if ((speech_server || !speech_model.empty()) && !config::is_valid_server_name(speech_model)) {
        return "Enter the narration server's speech model (at most 200 characters).";
    }
    if ((speech_server || !voice.empty()) && !config::is_valid_server_name(voice)) {
        return "Enter the narration server's voice (at most 200 characters).";
    }
    // The constructor looks for exactly "openai" when it restores the choice, so the two places
    // must agree on that word.
    values.emplace_back("DESCRIPTION_PROVIDER", describe_server ? "openai" : "gemini");
    values.emplace_back("DESCRIPTION_SERVER_URL", describe_url);
    values.emplace_back("DESCRIPTION_SERVER_MODEL", describe_model);
    values.emplace_back("SPEECH_SERVER_URL", speech_url);
    values.emplace_back("SPEECH_SERVER_MODEL", speech_model);
    values.emplace_back("SPEECH_SERVER_VOICE", voice);
    return {};
}

// Must run after the new values are in the configuration, because it compares that with the
// baseline and ignores the fields. Only the description service counts here; a change to the
// narration server alone emits nothing.
void ServerSettings::applied() {
    const std::string provider = config::get_string("DESCRIPTION_PROVIDER");
    const std::string url = config::get_string("DESCRIPTION_SERVER_URL");
    const std::string model = config::get_string("DESCRIPTION_SERVER_MODEL");
    if (provider == applied_provider_ && url == applied_url_ && model == applied_model_) {
        return;
    }
    // The baseline is renewed before the signal, so a listener that leads back here finds no
    // difference and the signal is not sent twice for one change.
    applied_provider_ = provider;
    applied_url_ = url;
    applied_model_ = model;
    Q_EMIT description_service_changed();
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_server_settings.cpp"
