// The disk map above the selection lists: one bar per disk, its partitions
// as blocks sized by their share of the disk, coloured by file system,
// labelled with name, size and label; the logical volumes and opened
// mappings on a disk in a second, indented bar under it. The chosen root,
// /boot, ESP and GRUB disk carry an outline and a tag; a partition holding
// another system (Windows, another Linux) carries its name. Clicking a block (or
// Enter on the block picked with the arrow keys) chooses it.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

#include "disk_map_model.h"

namespace grub_repair {

// What the window has chosen; empty texts for nothing chosen.
struct MapChoices {
    std::string root;
    std::string boot;
    std::string esp;
    std::string disk;
};

class DiskMap : public QWidget {
    Q_OBJECT
public:
    // Logical pixels.
    static constexpr int MIN_BLOCK_WIDTH = 36;  // room for the "ESP" tag
    static constexpr int BLOCK_GAP = 2;
    static constexpr int HEADER_HEIGHT = 20;
    static constexpr int BAR_HEIGHT = 44;
    static constexpr int MAPPING_BAR_HEIGHT = 36;
    static constexpr int MAPPING_INDENT = 24;
    static constexpr int DISK_GAP = 8;
    static constexpr int LEGEND_HEIGHT = 20;

    // One drawn block, for painting, hit tests and tests.
    struct Block {
        QRect rect;
        MapBlock block;
        int disk = 0;          // index into disks()
        bool mapping = false;  // in the disk's second bar
        QStringList tags;      // "根", "/boot", "ESP"
        QString system_tag;    // the other systems on it: "Windows"; empty for none (and on the chosen root)
        QStringList systems;   // their texts for the tooltip: "Windows（NTFS 分区 /dev/sda3）"
        QColor fill;
    };
    struct DiskRow {
        QRect header;
        QRect bar;
        QRect mapping_bar;  // empty when the disk has no mappings
        bool grub_target = false;
    };

    explicit DiskMap(QWidget* parent = nullptr);

    void set_scan(const ScanResult& scan);
    void set_choices(const MapChoices& choices);
    // The other systems found on the scanned disks.
    void set_other_systems(const OtherSystems& found);

    const std::vector<MapDisk>& disks() const { return disks_; }
    // The layout at the widget's present width.
    const std::vector<Block>& blocks() const { return blocks_; }
    const std::vector<DiskRow>& rows() const { return rows_; }
    // The block under `point`, or -1.
    int block_at(const QPoint& point) const;
    // The tooltip text of block `index`.
    QString tooltip_of(int index) const;
    // The texts drawn in block `index` at its present width: its name, cut
    // in the middle when too long so the partition number stays, and the
    // size and label line. Empty when the block is too narrow for text.
    QString name_text_of(int index) const;
    QString detail_text_of(int index) const;
    int current_block() const { return current_; }

    static QColor colour_of(BlockKind kind);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    // A block was chosen by click or keyboard.
    void block_chosen(const QString& device);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void lay_out();
    void place_bar(const std::vector<MapBlock>& bar_blocks, double disk_bytes, const QRect& bar, int disk,
                   bool mapping);
    int content_height() const;
    void paint_block(class QPainter& painter, const Block& block, bool focused) const;
    void paint_legend(class QPainter& painter, int top) const;

    std::vector<MapDisk> disks_;
    MapChoices choices_;
    OtherSystems other_systems_;
    std::vector<Block> blocks_;
    std::vector<DiskRow> rows_;
    int current_ = -1;
};

}  // namespace grub_repair
