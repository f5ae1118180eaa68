// The coloured, time-stamped log of the window. GUI thread only; other
// threads reach it through GrubRepairApp::log_message.
#pragma once

#include <QTextCharFormat>
#include <QTextEdit>
#include <map>
#include <string>

namespace grub_repair {

class LogView : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int VISIBLE_LINES = 15;

    explicit LogView(QWidget* parent = nullptr);

    // "[HH:MM:SS] message" plus a line break, in the style named `level`
    // ("debug" ... "step"; any other name gets the plain style), then
    // scrolls to the end.
    void append_line(const std::string& message, const std::string& level);
    void clear_log();

    // The character format of a style name.
    QTextCharFormat style(const std::string& level) const;

    QSize sizeHint() const override;

private:
    std::map<std::string, QTextCharFormat> styles_;
};

// "[09:05:07] message\n" for the local time now.
std::string format_log_line(const std::string& message);

}  // namespace grub_repair
