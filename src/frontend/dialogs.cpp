#include "dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QPushButton>
#include <QString>

namespace grub_repair {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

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
    auto answer = QMessageBox::question(parent_, q(title), q(text), QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No);
    return answer == QMessageBox::Yes;
}

bool MessageBoxDialogs::confirm(const std::string& title, const std::string& text, const std::string& accept,
                                const std::string& reject) {
    QMessageBox box(QMessageBox::Question, q(title), q(text), QMessageBox::NoButton, parent_);
    QPushButton* go = box.addButton(q(accept), QMessageBox::AcceptRole);
    QPushButton* stop = box.addButton(q(reject), QMessageBox::RejectRole);
    go->setObjectName(QStringLiteral("confirm_accept"));
    stop->setObjectName(QStringLiteral("confirm_reject"));
    // Enter starts what the user has just asked for; Esc cancels.
    box.setDefaultButton(go);
    box.setEscapeButton(stop);
    box.exec();
    return box.clickedButton() == go;
}

bool MessageBoxDialogs::offer_action(DialogKind kind, const std::string& title, const std::string& text,
                                     const std::string& action) {
    QMessageBox box(kind == DialogKind::Information ? QMessageBox::Information
                    : kind == DialogKind::Warning   ? QMessageBox::Warning
                                                    : QMessageBox::Critical,
                    q(title), q(text), QMessageBox::NoButton, parent_);
    QPushButton* chosen = box.addButton(q(action), QMessageBox::AcceptRole);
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
    std::optional<std::string> passphrase;
    if (accepted) passphrase = entry->text().toStdString();
    entry->clear();
    return passphrase;
}

}  // namespace grub_repair
