/*
 * Shows the log as a read-only text view in which each line carries a time and the format of its
 * level. The constructor fills a table from style names to formats, append_line() looks its format
 * up there through style(), and the text goes in at the end of the document. The view then scrolls
 * down, so the newest line is in sight.
 */
#include "log_view.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>

namespace grub_repair {

namespace {

QFont log_font(bool bold) {
    QFont font(QStringLiteral("Consolas"), 10);
    // Where Consolas is missing, Qt falls back to a fixed-width family.
    font.setStyleHint(QFont::TypeWriter);
    font.setBold(bold);
    return font;
}

QTextCharFormat coloured(const char* colour, bool bold = false) {
    QTextCharFormat format;
    format.setForeground(QColor(QString::fromLatin1(colour)));
    format.setFont(log_font(bold));
    return format;
}

}  // namespace

LogView::LogView(QWidget* parent) : QTextEdit(parent) {
    setObjectName(QStringLiteral("log_text"));
    setFont(log_font(false));
    setReadOnly(true);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    styles_ = {
        {"debug", coloured("gray")},      {"info", coloured("black")},
        {"warning", coloured("orange")},  {"error", coloured("red")},
        {"success", coloured("green")},   {"step", coloured("blue", true)},
    };
}

QTextCharFormat LogView::style(const std::string& level) const {
    // find() instead of operator[], which would add an entry for an unknown name and cannot be
    // used in a const method.
    auto it = styles_.find(level);
    if (it != styles_.end()) return it->second;
    // No foreground is set, so a line of an unknown style takes the palette's text colour.
    QTextCharFormat plain;
    plain.setFont(log_font(false));
    return plain;
}

std::string format_log_line(const std::string& message) {
    return "[" + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString() + "] " + message + "\n";
}

void LogView::append_line(const std::string& message, const std::string& level) {
    setReadOnly(false);
    // A cursor of its own, so the line lands at the end wherever the user has clicked or selected.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(format_log_line(message)), style(level));
    setReadOnly(true);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogView::clear_log() {
    setReadOnly(false);
    clear();
    setReadOnly(true);
}

QSize LogView::sizeHint() const {
    QFontMetrics metrics(font());
    int frame = 2 * frameWidth();
    int margins = 2 * static_cast<int>(document()->documentMargin());
    // Room for VISIBLE_LINES full lines: with a line spacing of 16, a frame of 1 and a document
    // margin of 4, the height is 15 * 16 + 2 + 8 = 250.
    return {QTextEdit::sizeHint().width(), VISIBLE_LINES * metrics.lineSpacing() + frame + margins};
}

}  // namespace grub_repair
