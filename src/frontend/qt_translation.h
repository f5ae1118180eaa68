// Qt's own texts (the standard buttons OK, Cancel, Yes, No; the file
// dialog; error strings) in Chinese, like the rest of the window.
#pragma once

class QCoreApplication;

namespace grub_repair {

// Loads Qt's zh_CN translation from Qt's translations directory into
// `application`; false when the file is not there (Qt's texts stay
// English then).
bool install_qt_translation(QCoreApplication& application);

}  // namespace grub_repair
