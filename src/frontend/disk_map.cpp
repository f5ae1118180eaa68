/*
 * Draws the scanned disks as bars of blocks and reports the block a user picks by mouse or
 * keyboard. The three setters store their input and call lay_out(), which rebuilds rows_ and
 * blocks_ at the present width; painting, hit tests, tooltips and key handling work from that
 * layout. current_ is an index into blocks_, which run disk by disk, partitions before mappings.
 * Picking a block emits block_chosen but changes no tag by itself: the tags follow what
 * set_choices() stores.
 */
#include "disk_map.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace grub_repair {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Shared between a tag and the outline that goes with it; TAG_GRUB also frames the bar of the GRUB
// disk.
const QColor TAG_ROOT(0xc6, 0x28, 0x28);
const QColor TAG_BOOT(0xef, 0x6c, 0x00);
const QColor TAG_ESP(0x2e, 0x7d, 0x32);
const QColor TAG_GRUB(0x15, 0x65, 0xc0);
const QColor TAG_SYSTEM(0x5e, 0x35, 0xb1);  // another system on the partition

// The texts must match those place_bar() puts into Block::tags. A text not listed here, such as
// "GRUB", gets the GRUB colour.
QColor tag_colour(const QString& tag) {
    if (tag == QStringLiteral("根")) return TAG_ROOT;
    if (tag == QStringLiteral("/boot")) return TAG_BOOT;
    if (tag == QStringLiteral("ESP")) return TAG_ESP;
    return TAG_GRUB;
}

// The name and detail lines' fonts and the room they have in a block.
constexpr int MIN_TEXT_WIDTH = 40;
// Used for cutting the texts as well as for drawing them, so both agree on the width: a block 40
// pixels wide leaves 31 for text.
QRect text_room(const QRect& block) { return block.adjusted(5, 0, -4, -2); }

// Changes a copy of the font. The factor applies to the point size, so the font must be one sized
// in points.
QFont sized(QFont font, double factor, bool bold) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

// Draws one tag at `left`, `top` in `colour`; returns the x after it.
int paint_tag(QPainter& painter, const QString& tag, const QColor& colour, int left, int top) {
    const QFontMetrics metrics(painter.font());
    // Eight pixels more than the text, four on each side; code that fits a text into a given room
    // has to take them off first.
    QRect box(left, top, metrics.horizontalAdvance(tag) + 8, metrics.height() + 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(box, 3, 3);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, tag);
    // QRect::right() is the last pixel inside the box, so three pixels stay free before the next
    // tag: a box from 3 to 30 returns 34.
    return box.right() + 4;
}

// Draws the tags from `left`, `top`; returns the x after the last.
int paint_tags(QPainter& painter, const QStringList& tags, int left, int top) {
    // Scales the painter's present font and leaves it set. Callers wrap the call in save() and
    // restore(); without that the next call would shrink the font again.
    painter.setFont(sized(painter.font(), 0.8, true));
    int x = left;
    for (const QString& tag : tags) x = paint_tag(painter, tag, tag_colour(tag), x, top);
    return x;
}

}  // namespace

DiskMap::DiskMap(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("disk_map"));
    // Takes focus by Tab and by click; without it keyPressEvent() would get no arrow keys.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    // The height is fixed because content_height() depends on the disks alone; extra room goes to
    // the width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("磁盘概览"));
}

QColor DiskMap::colour_of(BlockKind kind) {
    switch (kind) {
        case BlockKind::Fat: return QColor(0xa5, 0xd6, 0xa7);
        case BlockKind::Ext4: return QColor(0x90, 0xca, 0xf9);
        case BlockKind::Btrfs: return QColor(0xce, 0x93, 0xd8);
        case BlockKind::Xfs: return QColor(0xff, 0xcc, 0x80);
        case BlockKind::Swap: return QColor(0xef, 0x9a, 0x9a);
        case BlockKind::Luks: return QColor(0xb0, 0xbe, 0xc5);
        case BlockKind::Lvm: return QColor(0xff, 0xf5, 0x9d);
        case BlockKind::Unknown: return QColor(0xe0, 0xe0, 0xe0);
    }
    // Reached only by a value outside the enumerators. With no default in the switch, the compiler
    // can warn about a kind that was added but not handled.
    return QColor(0xe0, 0xe0, 0xe0);
}

void DiskMap::set_scan(const ScanResult& scan) {
    disks_ = disk_map_model(scan);
    // The index belonged to the old scan's blocks and could now point at a different partition.
    current_ = -1;
    lay_out();
    // The number of disks and mapping bars sets the height, so the parent's layout has to ask for
    // the size again.
    updateGeometry();
    update();
}

// Number and order of the blocks depend on disks_ alone, so the keyboard position in current_
// stays valid here, as it does in set_choices().
void DiskMap::set_other_systems(const OtherSystems& found) {
    other_systems_ = found;
    lay_out();
    update();
}

void DiskMap::set_choices(const MapChoices& choices) {
    choices_ = choices;
    lay_out();
    update();
}

// Must add up the same heights as lay_out(). One disk without mappings takes 20 + 44 + 8 and the
// legend's 20, together 92; a mapping bar adds 4 + 36, giving 132.
int DiskMap::content_height() const {
    if (disks_.empty()) return HEADER_HEIGHT + LEGEND_HEIGHT;
    int height = 0;
    for (const auto& disk : disks_) {
        height += HEADER_HEIGHT + BAR_HEIGHT + DISK_GAP;
        if (!disk.mappings.empty()) height += 4 + MAPPING_BAR_HEIGHT;
    }
    return height + LEGEND_HEIGHT;
}

QSize DiskMap::sizeHint() const { return {560, content_height()}; }
QSize DiskMap::minimumSizeHint() const { return {320, content_height()}; }
// The width plays no part: a narrow map cuts its texts and legend instead of wrapping them.
int DiskMap::heightForWidth(int) const { return content_height(); }

void DiskMap::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Block rectangles are stored in pixels, so a new width needs a new layout.
    lay_out();
}

// Appends one Block for each entry of `bar_blocks` to blocks_, left to right. The order they are
// added in is also the order the arrow keys follow.
void DiskMap::place_bar(const std::vector<MapBlock>& bar_blocks, double disk_bytes, const QRect& bar, int disk,
                        bool mapping) {
    std::vector<double> bytes;
    for (const auto& block : bar_blocks) bytes.push_back(block.bytes);
    // One pixel of the bar's frame on each side.
    const QRect inner = bar.adjusted(1, 1, -1, -1);
    std::vector<int> widths = block_widths(bytes, disk_bytes, inner.width(), MIN_BLOCK_WIDTH, BLOCK_GAP);
    int x = inner.left();
    for (size_t i = 0; i < bar_blocks.size(); ++i) {
        Block placed;
        placed.rect = QRect(x, inner.top(), widths[i], inner.height());
        placed.block = bar_blocks[i];
        placed.disk = disk;
        placed.mapping = mapping;
        placed.fill = colour_of(placed.block.kind);
        const std::string& device = placed.block.device;
        // An empty choice means nothing is chosen, so a block without a device name must not match
        // it. One block can collect several tags; the first one sets its outline colour, so the
        // root comes before /boot and ESP.
        if (!device.empty() && device == choices_.root) placed.tags << QStringLiteral("根");
        if (!device.empty() && device == choices_.boot) placed.tags << QStringLiteral("/boot");
        if (!device.empty() && device == choices_.esp) placed.tags << QStringLiteral("ESP");
        // The chosen root's own system is the one being repaired, not another.
        if (device != choices_.root) {
            placed.system_tag = q(other_systems_tag(other_systems_, device));
            for (const OtherSystem& system : other_systems_.systems)
                if (system.device == device) placed.systems << q(other_system_text(system));
        }
        blocks_.push_back(placed);
        x += widths[i] + BLOCK_GAP;
    }
}

// Rebuilds both lists from scratch. rows_[d] belongs to disks_[d], which paintEvent() relies on,
// so each disk must add exactly one row, even when it has no blocks.
void DiskMap::lay_out() {
    blocks_.clear();
    rows_.clear();
    const int w = std::max(width(), 1);
    int y = 0;
    for (size_t d = 0; d < disks_.size(); ++d) {
        const MapDisk& disk = disks_[d];
        DiskRow row;
        row.header = QRect(0, y, w, HEADER_HEIGHT);
        row.bar = QRect(0, y + HEADER_HEIGHT, w, BAR_HEIGHT);
        row.grub_target = !disk.device.empty() && disk.device == choices_.disk;
        y += HEADER_HEIGHT + BAR_HEIGHT;
        place_bar(disk.partitions, disk.bytes, row.bar, static_cast<int>(d), false);
        if (!disk.mappings.empty()) {
            row.mapping_bar = QRect(MAPPING_INDENT, y + 4, w - MAPPING_INDENT, MAPPING_BAR_HEIGHT);
            // The whole disk's size is passed here too, so a volume covering half the disk takes
            // about half of this shorter bar.
            place_bar(disk.mappings, disk.bytes, row.mapping_bar, static_cast<int>(d), true);
            y += 4 + MAPPING_BAR_HEIGHT;
        }
        y += DISK_GAP;
        rows_.push_back(row);
    }
    // Guards the keyboard position against a list that has become shorter.
    if (current_ >= static_cast<int>(blocks_.size())) current_ = -1;
}

int DiskMap::block_at(const QPoint& point) const {
    for (size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].rect.contains(point)) return static_cast<int>(i);
    // Headers, gaps, unallocated space and the legend all end up here.
    return -1;
}

QString DiskMap::tooltip_of(int index) const {
    // The range check lets callers pass the -1 of block_at() and get an empty text.
    if (index < 0 || index >= static_cast<int>(blocks_.size())) return {};
    const MapBlock& b = blocks_[index].block;
    QString text = q(b.device) + QStringLiteral("\n文件系统: ") + q(b.fstype) + QStringLiteral("\n大小: ") +
                   q(b.size_text.empty() ? "未知" : b.size_text);
    if (!b.label.empty()) text += QStringLiteral("\n标签: ") + q(b.label);
    if (b.is_esp) text += QStringLiteral("\nEFI 系统分区，单击选为 ESP");
    else text += QStringLiteral("\n单击选为根分区");
    if (!blocks_[index].tags.isEmpty()) text += QStringLiteral("\n已选为: ") + blocks_[index].tags.join(QStringLiteral("、"));
    for (const QString& system : blocks_[index].systems) text += QStringLiteral("\n其他系统: ") + system;
    return text;
}

QString DiskMap::name_text_of(int index) const {
    if (index < 0 || index >= static_cast<int>(blocks_.size())) return {};
    const QRect r = blocks_[index].rect;
    if (r.width() < MIN_TEXT_WIDTH) return {};
    // "nvme0n1p12" keeps its end: the partition number tells blocks apart.
    const QFontMetrics metrics(sized(font(), 0.9, true));
    const QString name = q(blocks_[index].block.short_name);
    // The first try keeps both ends of the name, as in "nvme…p12".
    const QString shown = metrics.elidedText(name, Qt::ElideMiddle, text_room(r).width());
    // Counts the digits at the end: 2 for "nvme0n1p12", whose shown text must then end in "12". A
    // name with no digits at the end keeps its middle cut.
    int digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits].isDigit()) ++digits;
    // Too narrow for both ends: the number whole, the start given up.
    if (shown != name && digits > 0 && !shown.endsWith(name.right(digits)))
        return metrics.elidedText(name, Qt::ElideLeft, text_room(r).width());
    return shown;
}

QString DiskMap::detail_text_of(int index) const {
    if (index < 0 || index >= static_cast<int>(blocks_.size())) return {};
    const QRect r = blocks_[index].rect;
    if (r.width() < MIN_TEXT_WIDTH) return {};
    const MapBlock& b = blocks_[index].block;
    QString detail = q(b.size_text);
    if (!b.label.empty()) detail += QStringLiteral(" · ") + q(b.label);
    // Cut at the right, so the size in front outlasts a long label.
    return QFontMetrics(sized(font(), 0.85, false)).elidedText(detail, Qt::ElideRight, text_room(r).width());
}

void DiskMap::paint_block(QPainter& painter, const Block& placed, bool focused) const {
    const QRect r = placed.rect;
    painter.setPen(QPen(placed.fill.darker(140), 1));
    painter.setBrush(placed.fill);
    // drawRect() strokes one pixel beyond the rectangle's width and height, so one is taken off to
    // keep the frame inside the block.
    painter.drawRect(r.adjusted(0, 0, -1, -1));
    if (!placed.tags.isEmpty()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(tag_colour(placed.tags.front()), 3));
        // A pen three pixels wide reaches one pixel to each side of its line; the inset keeps the
        // outline within the block.
        painter.drawRect(r.adjusted(1, 1, -2, -2));
    }
    int text_top = r.top() + 3;
    if (!placed.tags.isEmpty() || !placed.system_tag.isEmpty()) {
        painter.save();
        // The choice tags are not cut to fit, so a narrow block needs the clip to keep them off
        // its neighbour.
        painter.setClipRect(r);
        // Called even with no choice tags: it then returns the left edge and still sets the small
        // bold font, which the system tag below is measured and drawn in.
        const int x = paint_tags(painter, placed.tags, r.left() + 3, r.top() + 4);
        // The other systems' names after the choice tags, cut to the block.
        const int room = r.right() - 3 - x - 8;
        if (!placed.system_tag.isEmpty() && room >= 12) {
            const QString tag = painter.fontMetrics().elidedText(placed.system_tag, Qt::ElideRight, room);
            paint_tag(painter, tag, TAG_SYSTEM, x, r.top() + 4);
        }
        painter.restore();
        text_top += QFontMetrics(sized(font(), 0.8, true)).height() + 3;
    }
    // Pointer arithmetic: `placed` must be an element of blocks_ itself. A copy would give a
    // meaningless index.
    const int index = static_cast<int>(&placed - blocks_.data());
    const QString name = name_text_of(index);
    if (!name.isEmpty()) {
        const QRect text_box = text_room(r).adjusted(0, text_top - r.top(), 0, 0);
        const QFont name_font = sized(font(), 0.9, true);
        const QFont detail_font = sized(font(), 0.85, false);
        const QFontMetrics name_metrics(name_font), detail_metrics(detail_font);
        painter.setPen(Qt::black);
        painter.setFont(name_font);
        painter.drawText(text_box, Qt::AlignLeft | Qt::AlignTop, name);
        QRect detail_box = text_box.adjusted(0, name_metrics.height(), 0, 0);
        // The size and label line is drawn only if its full height fits under the name, which the
        // tag row above may prevent.
        if (detail_box.height() >= detail_metrics.height()) {
            painter.setFont(detail_font);
            painter.drawText(detail_box, Qt::AlignLeft | Qt::AlignTop, detail_text_of(index));
        }
        // The next block's tags are scaled from the painter's font, so it has to be the widget's
        // own again.
        painter.setFont(font());
    }
    if (focused) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::black, 1, Qt::DashLine));
        painter.drawRect(r.adjusted(2, 2, -3, -3));
    }
}

void DiskMap::paint_legend(QPainter& painter, int top) const {
    QFontMetrics metrics(font());
    int x = 0;
    for (BlockKind kind : ALL_BLOCK_KINDS) {
        const QString name = QString::fromUtf8(block_kind_name(kind));
        // Colour box 14, space 4, the name, then 12 before the next item; the name therefore
        // starts at x + 18.
        const int item = 14 + 4 + metrics.horizontalAdvance(name) + 12;
        if (x + item > width() && x > 0) break;  // a narrow map shows what fits
        painter.setPen(QPen(colour_of(kind).darker(140), 1));
        painter.setBrush(colour_of(kind));
        painter.drawRect(QRect(x, top + 4, 13, 12));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRect(x + 18, top, item, LEGEND_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter, name);
        x += item;
    }
}

void DiskMap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (disks_.empty()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(QRect(0, 0, width(), HEADER_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("未发现磁盘"));
        paint_legend(painter, HEADER_HEIGHT);
        return;
    }
    for (size_t d = 0; d < disks_.size(); ++d) {
        const MapDisk& disk = disks_[d];
        const DiskRow& row = rows_[d];
        QString header = q(disk.device) + QStringLiteral("  ") + q(disk.size_text);
        if (!disk.model.empty()) header += QStringLiteral("  ") + q(disk.model);
        QFont bold = font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(palette().color(QPalette::WindowText));
        // The painter's own metrics: the widget's font resolved for this device.
        const QFontMetrics metrics = painter.fontMetrics();
        // Keeps 60 pixels free at the right for the GRUB tag: a map 320 wide cuts the header at
        // 260 and starts the tag at 268.
        const int header_width = std::min(metrics.horizontalAdvance(header) + 4, row.header.width() - 60);
        painter.drawText(QRect(row.header.left(), row.header.top(), header_width, row.header.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(header, Qt::ElideRight, header_width));
        painter.setFont(font());
        if (row.grub_target) {
            painter.save();
            paint_tags(painter, {QStringLiteral("GRUB")}, header_width + 8, row.header.top() + 2);
            painter.restore();
        }
        // The bar: unallocated space shows as its light background.
        painter.setPen(QPen(row.grub_target ? TAG_GRUB : QColor(0x9e, 0x9e, 0x9e), row.grub_target ? 3 : 1));
        painter.setBrush(QColor(0xfa, 0xfa, 0xfa));
        painter.drawRect(row.bar.adjusted(0, 0, -1, -1));
        if (!row.mapping_bar.isEmpty()) {
            painter.setPen(QPen(QColor(0xbd, 0xbd, 0xbd), 1, Qt::DotLine));
            // A dotted elbow from the disk's bar down to the middle of the mapping bar, running
            // halfway into the indent.
            painter.drawLine(row.mapping_bar.left() - MAPPING_INDENT / 2, row.bar.bottom(),
                             row.mapping_bar.left() - MAPPING_INDENT / 2, row.mapping_bar.center().y());
            painter.drawLine(row.mapping_bar.left() - MAPPING_INDENT / 2, row.mapping_bar.center().y(),
                             row.mapping_bar.left(), row.mapping_bar.center().y());
            painter.setPen(QPen(QColor(0x9e, 0x9e, 0x9e), 1));
            painter.setBrush(QColor(0xfa, 0xfa, 0xfa));
            painter.drawRect(row.mapping_bar.adjusted(0, 0, -1, -1));
        }
    }
    // Drawn after the bars, whose background would otherwise cover the blocks. The dashed frame
    // shows only while the map has the focus.
    for (size_t i = 0; i < blocks_.size(); ++i)
        paint_block(painter, blocks_[i], hasFocus() && static_cast<int>(i) == current_);
    paint_legend(painter, content_height() - LEGEND_HEIGHT);
}

void DiskMap::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const int index = block_at(event->position().toPoint());
    if (index < 0) return;
    // The arrow keys go on from the clicked block.
    current_ = index;
    update();
    // The device name is copied into a QString before the signal goes out, so a slot may call
    // set_choices(), which rebuilds blocks_.
    emit block_chosen(q(blocks_[index].block.device));
}

void DiskMap::keyPressEvent(QKeyEvent* event) {
    const int count = static_cast<int>(blocks_.size());
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            // Wraps around, and starts at the last block when none is picked: with 5 blocks, both
            // 0 and -1 lead to 4. The other direction starts at 0.
            if (count) current_ = current_ <= 0 ? count - 1 : current_ - 1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (count) current_ = current_ < 0 || current_ >= count - 1 ? 0 : current_ + 1;
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // With no block picked the key does nothing, but it is still consumed.
            if (current_ >= 0 && current_ < count) emit block_chosen(q(blocks_[current_].block.device));
            return;
        default:
            return QWidget::keyPressEvent(event);
    }
    update();
}

bool DiskMap::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = block_at(help->pos());
        if (index < 0) {
            // Between blocks the old tooltip goes away, and the ignored event tells Qt that none
            // was shown.
            QToolTip::hideText();
            event->ignore();
        } else {
            // The block's rectangle makes Qt hide the tooltip once the mouse leaves that block.
            QToolTip::showText(help->globalPos(), tooltip_of(index), this, blocks_[index].rect);
        }
        return true;
    }
    if (event->type() == QEvent::ShortcutOverride) {
        // Enter chooses the block: the window's Enter shortcut must not take it.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            // Accepting the override makes Qt deliver the key as an ordinary key press, which
            // keyPressEvent() handles.
            event->accept();
            return true;
        }
    }
    // The dashed frame depends on the focus, so both changes need a repaint; the event still goes
    // on to the base class.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) update();
    return QWidget::event(event);
}

}  // namespace grub_repair
