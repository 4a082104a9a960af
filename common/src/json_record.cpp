#include "korvel/common/json_record.hpp"

#include <algorithm>
#include <set>

namespace korvel_common::json_record {
namespace {

// Builds the value tree like nlohmann's own DOM builder, and also notes every
// key that an object carries twice. Objects are known by their address, so a
// value that a repeated key replaces is kept (in `replaced`) rather than freed:
// its objects' memory could otherwise go to a later object, which would then
// inherit their duplicates.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(Json& root, std::vector<Json>& replaced,
                std::unordered_map<const Json::object_t*, std::vector<std::string>>& dups)
      : root_(root), replaced_(replaced), duplicates_(dups) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Json* slot = put_container(Json::object());
    stack_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    top.repeated = !top.seen.insert(k).second;
    if (top.repeated) {
      auto& list = duplicates_[top.value->get_ptr<Json::object_t*>()];
      if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
    }
    top.pending_key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Json* slot = put_container(Json::array());
    stack_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    position_ = position;
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::set<std::string> seen;
    std::string pending_key;
    bool repeated = false;  // pending_key was seen before in this object
  };

  // Every later step (copies, comparisons, the record decoders) may walk the
  // tree recursively; refusing deep input here keeps them all within bounds.
  bool too_deep() {
    if (stack_.size() < kMaxDepth) return false;
    error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return true;
  }

  // Places a value in the current container (or as the root) and returns it.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    Json& slot = (*top.value)[top.pending_key];
    if (top.repeated) replaced_.push_back(std::move(slot));
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  Json* put_container(Json&& v) { return place(std::move(v)); }

  Json& root_;
  std::vector<Json>& replaced_;
  std::unordered_map<const Json::object_t*, std::vector<std::string>>& duplicates_;
  std::vector<Frame> stack_;
  std::string error_;
  std::size_t position_ = 0;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the
// rest is the useful part.
std::string strip_exception_tag(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

bool Document::is_duplicated(const Json& object, const std::string& key) const {
  if (!object.is_object()) return false;
  auto it = duplicates_.find(object.get_ptr<const Json::object_t*>());
  if (it == duplicates_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

std::expected<Document, DecodeError> parse(std::string_view text) {
  // nlohmann stops reading at a NUL byte and skips a byte-order mark; neither
  // is JSON, so both are refused here.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(DecodeError{"input contains a NUL byte"});
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(DecodeError{"expected value at line 1 column 1"});
  }
  Document doc;
  StrictBuilder builder(doc.root_, doc.replaced_, doc.duplicates_);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         true);
  } catch (const std::exception& ex) {
    return std::unexpected(DecodeError{strip_exception_tag(ex.what())});
  }
  if (!ok) return std::unexpected(DecodeError{strip_exception_tag(builder.error())});
  return doc;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace korvel_common::json_record
