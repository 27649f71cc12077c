#include "emulator/bus/description.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/models/card_keys.h"

namespace emu {
namespace {

// Bound that keeps every product with a count of bytes or accesses far from
// overflow: a second per access or byte.
constexpr int64_t kMaxCostNs = 1'000'000'000;

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <uint32_t CardSpec::*Field>
bool read_field(const KeyInput& in, CardSpec& card, std::string* why) {
  return read_number(in, &(card.*Field), why);
}

bool read_spaces(const KeyInput& in, CardSpec& card, std::string* why) {
  if (!read_number(in, &card.num_spaces, why)) return false;
  if (card.num_spaces < 1 || card.num_spaces > 3) return *why = "spaces must be 1, 2 or 3", false;
  return true;
}

bool read_absent(const KeyInput& in, CardSpec& card, std::string* why) {
  if (!read_number(in, &card.absent, why)) return false;
  if (card.absent > 1) return *why = "absent must be 0 or 1", false;
  return true;
}

// The keys of every card, whatever its model (`model` aside).
constexpr DescriptionKey kCardKeys[] = {
    {"bus", read_field<&CardSpec::bus>},
    {"slot", read_field<&CardSpec::slot>},
    {"function", read_field<&CardSpec::function>},
    {"vendor", read_field<&CardSpec::vendor_id>},
    {"device", read_field<&CardSpec::device_id>},
    {"subsystem", read_field<&CardSpec::subsystem>},
    {"fail_open", read_field<&CardSpec::fail_open_at>},
    {"absent", read_absent},
    {"spaces", read_spaces},
};

const DescriptionKey* find_key(std::span<const DescriptionKey> keys, std::string_view key) {
  for (const DescriptionKey& k : keys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// `model=NAME`: the model of that name, with the defaults its name sets.
bool choose_model(std::string_view name, CardSpec& card, std::string* why) {
  const std::span<const CardModelRecord* const> models = card_models();
  for (size_t i = 0; i < models.size(); ++i) {
    for (const ModelName& n : models[i]->names) {
      if (name != n.name) continue;
      card.model = static_cast<CardModel>(i);
      if (n.defaults != nullptr) n.defaults(card);
      return true;
    }
  }
  *why = "unknown model \"" + std::string(name) + "\"";
  return false;
}

// A key of the card's own model; a key of another model is taken as well,
// into that model's options, where it does not change this card.
const DescriptionKey* model_key(const CardSpec& card, std::string_view key) {
  if (const DescriptionKey* k = find_key(card_model(card.model).keys, key)) return k;
  for (const CardModelRecord* model : card_models()) {
    if (const DescriptionKey* k = find_key(model->keys, key)) return k;
  }
  return nullptr;
}

// The key=value words of a card statement. The model comes first, so that
// the defaults its name sets (a bridge's identity, say) give way to the
// statement's other keys wherever they stand.
bool card_statement(const std::vector<std::string_view>& words, const std::string& base_dir, CardSpec& card,
                    std::string* why) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) return *why = "expected key=value, got \"" + std::string(words[i]) + "\"", false;
    pairs.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
  }
  for (const auto& [key, value] : pairs) {
    if (key == "model" && !choose_model(value, card, why)) return false;
  }
  for (const auto& [key, value] : pairs) {
    if (key == "model") continue;
    const DescriptionKey* k = find_key(kCardKeys, key);
    if (k == nullptr) k = model_key(card, key);
    if (k == nullptr) return *why = "unknown card key \"" + std::string(key) + "\"", false;
    if (!k->read(KeyInput{key, value, base_dir}, card, why)) return false;
  }
  return true;
}

// A place on a PCI bus that a card can have: the emulated cards sit in PCI
// domain 0, so a bus number has 8 bits, a slot (device number) 5, a
// function 3.
bool check_location(const CardSpec& card, std::string* why) {
  if (card.bus > 255) return *why = "bus " + std::to_string(card.bus) + " is not a PCI bus (0 to 255)", false;
  if (card.slot != 0xFFFFFFFFu && card.slot > 31)
    return *why = "slot " + std::to_string(card.slot) + " is not a PCI slot (0 to 31)", false;
  if (card.function > 7)
    return *why = "function " + std::to_string(card.function) + " is not a PCI function (0 to 7)", false;
  return true;
}

std::string location_text(const PciCardSlot& at) {
  return "bus " + std::to_string(at.bus) + " slot " + std::to_string(at.slot) + " function " +
         std::to_string(at.function);
}

}  // namespace

bool parse_bus_description(std::string_view text, const std::string& base_dir, BusSpec* spec, std::string* error) {
  BusSpec result;
  std::vector<size_t> card_statements;  // the statement of each card
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\n;", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++line_no;
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    std::string why;
    auto fail = [&](const std::string& w) {
      if (error) *error = "statement " + std::to_string(line_no) + ": " + w;
      return false;
    };
    const std::string_view verb = words[0];
    if (verb == "card") {
      if (result.cards.size() >= kMaxCards) return fail("too many cards (at most " + std::to_string(kMaxCards) + ")");
      CardSpec card;
      if (!card_statement(words, base_dir, card, &why) || !check_location(card, &why)) return fail(why);
      // Two cards in one place would answer the same configuration cycles
      // (a card that is not on the bus answers none).
      const auto index = static_cast<uint32_t>(result.cards.size());
      const PciCardSlot at = card_location(card, index);
      for (uint32_t other = 0; other < index && card.absent == 0; ++other) {
        if (result.cards[other].absent != 0) continue;
        const PciCardSlot there = card_location(result.cards[other], other);
        if (there.bus == at.bus && there.slot == at.slot && there.function == at.function) {
          return fail(location_text(at) + " is taken by the card of statement " +
                      std::to_string(card_statements[other]));
        }
      }
      result.cards.push_back(card);
      card_statements.push_back(line_no);
    } else if (verb == "driver" || verb == "clock") {
      for (size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (verb == "clock" && (w == "virtual" || w == "real")) {
          result.virtual_clock = w == "virtual";
          continue;
        }
        size_t eq = w.find('=');
        if (eq == std::string_view::npos) return fail("expected key=value, got \"" + std::string(w) + "\"");
        std::string_view key = w.substr(0, eq), value = w.substr(eq + 1);
        bool ok = false;
        if (verb == "driver" && key == "width") {
          if (value == "auto")
            result.driver_width = 0, ok = true;
          else
            ok = parse_number(value, &result.driver_width) && (result.driver_width == 32 || result.driver_width == 64);
        } else if (verb == "driver" && key == "version") {
          ok = parse_number(value, &result.driver_version);
        } else if (verb == "clock" && key == "ns_per_access") {
          ok = parse_number(value, &result.ns_per_access) && result.ns_per_access >= 0 &&
               result.ns_per_access <= kMaxCostNs;
        } else if (verb == "clock" && key == "ns_per_byte") {
          ok = parse_number(value, &result.ns_per_byte) && result.ns_per_byte >= 0 && result.ns_per_byte <= kMaxCostNs;
        }
        if (!ok) return fail("bad " + std::string(verb) + " setting \"" + std::string(w) + "\"");
      }
    } else {
      return fail("unknown statement \"" + std::string(verb) + "\"");
    }
  }
  *spec = std::move(result);
  return true;
}

}  // namespace emu
