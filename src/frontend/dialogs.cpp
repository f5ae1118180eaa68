/*
 * Puts messages, questions and a passphrase prompt on screen as modal Qt boxes over one parent
 * widget, and holds the caller until the user has answered. The methods either use a static
 * QMessageBox call or build a box on the stack, pass UTF-8 texts through q(), and reduce the
 * answer, where there is one, to a plain value. No state is kept between calls. Closing a question
 * without its accepting button counts as no, or as cancelled for the passphrase.
 */
#include "dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include "core/secret_memory.h"
#include "run/repair_summary.h"

namespace grub_repair {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The confirmation's text as rich text: the lines kept as they are, the
// line that says there is no backup (and so no undo) in red and bold.
QString confirmation_html(const std::string& text) {
    QStringList lines;
    for (const QString& line : q(text).split(QLatin1Char('\n'))) {
        // Escaped because the text goes into a rich-text box, where an angle bracket would start a
        // tag.
        QString shown = line.toHtmlEscaped();
        // The unescaped line is compared, and as a whole: a longer line that only contains
        // NO_BACKUP_LINE stays plain.
        if (line == QString::fromUtf8(NO_BACKUP_LINE))
            shown = QStringLiteral("<b><span style=\"color:#c62828\">") + shown + QStringLiteral("</span></b>");
        lines << shown;
    }
    // Rich text treats a newline as a space, hence the break tags. split() keeps empty parts, so
    // blank lines survive.
    return lines.join(QStringLiteral("<br>"));
}

}  // namespace

void MessageBoxDialogs::show_message(DialogKind kind, const std::string& title, const std::string& text) {
    switch (kind) {
    case DialogKind::Information:
        QMessageBox::information(parent_, q(title), q(text));
        break;
    case DialogKind::Warning:
        QMessageBox::warning(parent_, q(title), q(text));
        break;
    case DialogKind::Error:
        QMessageBox::critical(parent_, q(title), q(text));
        break;
    }
}

bool MessageBoxDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    // No is the default button, so a bare Enter declines.
    auto answer = QMessageBox::question(parent_, q(title), q(text), QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No);
    return answer == QMessageBox::Yes;
}

bool MessageBoxDialogs::confirm(const std::string& title, const std::string& text, const std::string& accept,
                                const std::string& reject) {
    QMessageBox box(QMessageBox::Question, q(title), confirmation_html(text), QMessageBox::NoButton, parent_);
    box.setTextFormat(Qt::RichText);
    QPushButton* go = box.addButton(q(accept), QMessageBox::AcceptRole);
    QPushButton* stop = box.addButton(q(reject), QMessageBox::RejectRole);
    go->setObjectName(QStringLiteral("confirm_accept"));
    stop->setObjectName(QStringLiteral("confirm_reject"));
    // Enter and Esc cancel: two presses of Enter never write anything.
    // The accept button is taken by a click or its mnemonic.
    box.setDefaultButton(stop);
    box.setEscapeButton(stop);
    box.exec();
    // These buttons are custom ones, so the answer is read from the clicked button and not from
    // the result of exec().
    return box.clickedButton() == go;
}

bool MessageBoxDialogs::offer_action(DialogKind kind, const std::string& title, const std::string& text,
                                     const std::string& action) {
    QMessageBox box(kind == DialogKind::Information ? QMessageBox::Information
                    : kind == DialogKind::Warning   ? QMessageBox::Warning
                                                    : QMessageBox::Critical,
                    q(title), q(text), QMessageBox::NoButton, parent_);
    QPushButton* chosen = box.addButton(q(action), QMessageBox::AcceptRole);
    // The one button with the reject role, so Esc presses it as well.
    QPushButton* close = box.addButton(q("关闭"), QMessageBox::RejectRole);
    box.setDefaultButton(close);
    box.exec();
    return box.clickedButton() == chosen;
}

std::optional<std::string> MessageBoxDialogs::ask_passphrase(const std::string& title, const std::string& text) {
    QDialog box(parent_);
    box.setWindowTitle(q(title));
    auto* layout = new QVBoxLayout(&box);
    auto* label = new QLabel(q(text), &box);
    label->setWordWrap(true);
    auto* entry = new QLineEdit(&box);
    entry->setObjectName(QStringLiteral("passphrase_entry"));
    entry->setEchoMode(QLineEdit::Password);
    entry->setMinimumWidth(320);
    auto* buttons = new QDialogButtonBox(&box);
    QPushButton* unlock = buttons->addButton(q("解锁(&U)"), QDialogButtonBox::AcceptRole);
    buttons->addButton(q("取消"), QDialogButtonBox::RejectRole);
    unlock->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(entry);
    layout->addWidget(buttons);
    entry->setFocus();
    const bool accepted = box.exec() == QDialog::Accepted;
    // Stays without a value on cancel; an empty entry that was accepted gives an empty string
    // instead.
    std::optional<std::string> passphrase;
    if (accepted) {
        QString typed = entry->text();
        QByteArray utf8 = typed.toUtf8();
        passphrase.emplace(utf8.constData(), static_cast<size_t>(utf8.size()));
        // Wiped only after the bytes are copied into `passphrase`, which stays readable for the
        // caller.
        wipe_secret(utf8.data(), static_cast<size_t>(utf8.size()));
        // `typed` shares its characters with the entry: overwritten in place,
        // so the entry's own copy goes too.
        wipe_secret(const_cast<QChar*>(typed.constData()), static_cast<size_t>(typed.size()) * sizeof(QChar));
    }
    // Runs after a cancel too, when text may have been typed.
    entry->clear();
    return passphrase;
}

}  // namespace grub_repair
