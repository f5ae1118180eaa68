#include "dialogs.h"

#include <QMessageBox>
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

}  // namespace grub_repair
