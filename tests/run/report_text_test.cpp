// The text form of a boot report: words of the document said in Chinese,
// sizes in the one format, the one Secure Boot wording.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run/report.h"

namespace {

using namespace grub_repair;
using nlohmann::ordered_json;

// The smallest document the text writer reads: one disk with one
// partition and one ESP with one image; `change` fills in what a case tests.
ordered_json document(const std::string& firmware, const std::string& secure_boot) {
    return ordered_json::parse(R"({
        "schema": "grub-repair-report", "version": 1, "anonymized": false,
        "live": {"firmware": ")" + firmware + R"(", "efi_bits": "64", "cpu_arch": "x86_64",
                 "secure_boot": ")" + secure_boot + R"(", "live": true},
        "disks": [{"device": "/dev/sda", "size_bytes": 274877906944, "table": "gpt", "boot_code": "unreadable",
                   "bios_boot_partition": false, "model": null, "serial": null,
                   "partitions": [{"device": "/dev/sda1", "size_bytes": 536870912, "type": "C12A",
                                   "type_name": "EFI System", "fstype": "vfat", "label": null, "uuid": null}]}],
        "esps": [{"device": "/dev/sda1", "fstype": "vfat", "fat": true, "free_bytes": 1023, "error": null,
                  "images": [{"path": "EFI/BOOT/BOOTX64.EFI", "size_bytes": 1572864, "kind": "other", "owner": "unknown",
                              "owner_dir": null}]}],
        "firmware_entries": {"available": false},
        "systems": [], "windows": [], "other_systems": [], "findings": []})");
}

// The line of `text` that starts with `head` after its indent ("" when none).
std::string line_of(const std::string& text, const std::string& head) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, head.size(), head) == 0) return line.substr(start);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

TEST(ReportText, SecureBootInTheOneWording) {
    struct Case {
        std::string firmware, secure_boot, shown;
    };
    const std::vector<Case> cases = {
        {"uefi", "enabled", "已启用"},
        {"uefi", "disabled", "已禁用"},
        {"uefi", "unknown", "未知"},
        {"bios", "unknown", "不适用（BIOS 启动）"},
    };
    for (const Case& c : cases) {
        const std::string text = report_json_to_text(document(c.firmware, c.secure_boot));
        EXPECT_EQ(line_of(text, "Secure Boot: "), "Secure Boot: " + c.shown + "，Live 环境: 是") << text;
    }
}

TEST(ReportText, DocumentWordsAndSizesAsAUserReadsThem) {
    const std::string text = report_json_to_text(document("bios", "unknown"));
    EXPECT_EQ(line_of(text, "/dev/sda  "),
              "/dev/sda  256.0 GiB  分区表: GPT  引导代码: 无法读取  BIOS 启动分区: 否");
    EXPECT_EQ(line_of(text, "/dev/sda1  512"), "/dev/sda1  512.0 MiB  类型: EFI 系统分区  文件系统: vfat  标签: -  UUID: -");
    EXPECT_EQ(line_of(text, "/dev/sda1  文件系统"), "/dev/sda1  文件系统: vfat (FAT)  剩余: 1023 B");
    EXPECT_EQ(line_of(text, "EFI/BOOT/BOOTX64.EFI"), "EFI/BOOT/BOOTX64.EFI  1.5 MiB  其他");
    for (const char* english : {"unreadable", "EFI System", "other", "GB"})
        EXPECT_EQ(text.find(english), std::string::npos) << english << " in:\n" << text;

    // Each boot code word; a word a later version adds is shown as it is.
    const std::vector<std::pair<std::string, std::string>> codes = {
        {"empty", "无"}, {"grub", "GRUB"}, {"windows", "Windows"}, {"other", "其他"}, {"unreadable", "无法读取"},
        {"syslinux", "syslinux"}};
    for (const auto& [word, shown] : codes) {
        ordered_json doc = document("bios", "unknown");
        doc["disks"][0]["boot_code"] = word;
        EXPECT_NE(line_of(report_json_to_text(doc), "/dev/sda  ").find("引导代码: " + shown + "  "), std::string::npos)
            << word;
    }
    // No size known: a dash, not a number.
    ordered_json doc = document("bios", "unknown");
    doc["disks"][0]["size_bytes"] = nullptr;
    EXPECT_EQ(line_of(report_json_to_text(doc), "/dev/sda  ").rfind("/dev/sda  -  分区表", 0), 0u);
}

// The other-systems section names what a repair of one system keeps in the
// menu: a lone Linux system has nothing beside it; Windows alone, or two
// systems, are listed.
TEST(ReportText, OtherSystemsListedOnlyWhenThereIsSomethingBeside) {
    const auto linux_at = [](const std::string& where) {
        return ordered_json{{"kind", "linux"}, {"name", "Debian GNU/Linux 12"}, {"where", where}};
    };
    const ordered_json windows = {{"kind", "windows"}, {"name", "Windows"}, {"where", "/dev/sda1"}};
    struct Case {
        const char* name;
        ordered_json others;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"none", ordered_json::array(), {"(没有找到)"}},
        {"one Linux system", ordered_json::array({linux_at("/dev/sda2")}), {"(只有一个系统，没有其他系统)"}},
        {"Windows alone", ordered_json::array({windows}), {"Windows（/dev/sda1）"}},
        {"two Linux systems", ordered_json::array({linux_at("/dev/sda2"), linux_at("/dev/sdb1")}),
         {"Debian GNU/Linux 12（/dev/sda2）", "Debian GNU/Linux 12（/dev/sdb1）"}},
    };
    for (const Case& c : cases) {
        ordered_json doc = document("uefi", "disabled");
        doc["other_systems"] = c.others;
        const std::string text = report_json_to_text(doc);
        const size_t head = text.find("== 其他系统");
        ASSERT_NE(head, std::string::npos) << c.name;
        const size_t body = text.find('\n', head) + 1;
        const std::string section = text.substr(body, text.find("\n\n", body) - body);
        std::string expected;
        for (const std::string& line : c.lines) expected += (expected.empty() ? "  " : "\n  ") + line;
        EXPECT_EQ(section, expected) << c.name;
    }
}

}  // namespace
