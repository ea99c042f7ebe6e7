// The seed dictionary: the fixed content loaded into the pool at every start.
// One entry for each printable ASCII character from the space through the
// closing brace (the tilde has none), each keyed to a made-up word.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pipeshard {

struct SeedEntry {
  std::string_view key;
  std::string_view value;
};

inline constexpr std::size_t SEED_ENTRY_COUNT = 94;

// In load order, which follows neither the keys' characters nor the words'
// alphabetical order. A constant in this header, so that a program can take
// the entries without linking the load phase and what it needs.
inline constexpr std::array<SeedEntry, SEED_ENTRY_COUNT> SEED_DICTIONARY = {{
    {"u", "Nixor"},
    {"#", "Glyra's"},
    {"<", "Tr'aren"},
    {".", "Glyxen"},
    {"f", "Warkan"},
    {"A", "Drygoun"},
    {":", "Querki"},
    {"|", "Woskes"},
    {"{", "Drov"},
    {"t", "Thaiveir"},
    {"U", "Mobo"},
    {"(", "Wundaim"},
    {"T", "Furk"},
    {"V", "Kryxain"},
    {"H", "Houn"},
    {"N", "Glyrk"},
    {"O", "Nailteis"},
    {"]", "Fegul"},
    {"J", "Glalt"},
    {"k", "Weith"},
    {"z", "Lavel"},
    {"g", "Drobol"},
    {"R", "Skeirous"},
    {"$", "Zigyr"},
    {"Q", "Tha'iz"},
    {"F", "Virom"},
    {"2", "Vav"},
    {"a", "Stuthous"},
    {"l", "Lail"},
    {"d", "Jav"},
    {"h", "Quouxel"},
    {"n", "Skam'ol"},
    {"r", "Stesk"},
    {"[", "Krarker"},
    {"X", "Garuv"},
    {"y", "Goul"},
    {"}", "Laiveil"},
    {"G", "Heithem"},
    {"^", "Nuv"},
    {"j", "Stynyr"},
    {"v", "Plyn"},
    {"M", "Meltrix"},
    {"i", "Jailos"},
    {",", "Quysk"},
    {"I", "Goboum"},
    {"o", "Vonda"},
    {"w", "Zeithail"},
    {">", "Lairol"},
    {"e", "Traimal"},
    {"8", "Legrun"},
    {"\\", "Skov"},
    {"_", "Thair"},
    {"+", "Skeix"},
    {"6", "Glil"},
    {"-", "Brirk"},
    {"3", "Pleiz"},
    {"\"", "Plyndam"},
    {"/", "Krylt"},
    {"b", "Thog"},
    {"C", "Brumos"},
    {"5", "Nun'di"},
    {"c", "Leizyl"},
    {"s", "Jindy"},
    {" ", "Firkast"},
    {"Y", "Pleir'k"},
    {"B", "Quas'k"},
    {"m", "Jyv"},
    {"7", "Krynu"},
    {"Z", "Kryvel"},
    {"%", "Nyrkul"},
    {"E", "Jybo'm"},
    {"?", "Jund"},
    {"D", "Treiloul"},
    {"`", "Nezen"},
    {"P", "Mebain"},
    {"*", "Zivel"},
    {"'", "Hiz"},
    {"4", "Stoundoun"},
    {"W", "Lairvin"},
    {"@", "Braindal"},
    {"p", "Nyrke"},
    {")", "Veran"},
    {"!", "Zigul"},
    {"0", "Plyndai"},
    {"&", "Zab"},
    {"L", "Theth"},
    {"S", "Glur"},
    {"1", "Veth"},
    {"q", "Fask"},
    {"9", "Thurkym"},
    {"K", "Velin"},
    {"=", "Mund"},
    {";", "Meind"},
    {"x", "Zaib'u"},
}};

struct ShardMap;

// The load phase: inserts every entry into `map`, in table order, and reads
// nothing back. Returns true when every insert was written whole.
bool seed_dictionary_load(ShardMap* map);

// seed_dictionary_load into g_shard_map, the pool that pipeshard_start made.
bool seed_dictionary_load();

}  // namespace pipeshard
