// The script module (libtessik_scripts.so): override scripts on Qt's JavaScript engine, loaded
// by the app with the first script (core/script_engine.h).

#include <QJSEngine>

#include "core/script_engine.h"

namespace tessik::app::scripts {
namespace {

// Built-ins that newer scripts take for granted and this engine may lack.
constexpr const char* kPrelude = R"JS(
(function () {
  if (!Object.fromEntries) {
    Object.fromEntries = function (entries) {
      var o = {};
      for (var e of entries) o[e[0]] = e[1];
      return o;
    };
  }
  if (!Array.prototype.flat) {
    Object.defineProperty(Array.prototype, 'flat', { configurable: true, writable: true,
      value: function (depth) {
        var d = depth === undefined ? 1 : Number(depth);
        var out = [];
        (function walk(list, level) {
          for (var i = 0; i < list.length; i++) {
            if (Array.isArray(list[i]) && level > 0) walk(list[i], level - 1);
            else out.push(list[i]);
          }
        })(this, d);
        return out;
      } });
  }
  if (!Array.prototype.flatMap) {
    Object.defineProperty(Array.prototype, 'flatMap', { configurable: true, writable: true,
      value: function (f, self) { return this.map(f, self).flat(1); } });
  }
  if (!String.prototype.replaceAll) {
    Object.defineProperty(String.prototype, 'replaceAll', { configurable: true, writable: true,
      value: function (search, replacement) {
        if (search instanceof RegExp) return this.replace(search, replacement);
        return this.split(String(search)).join(replacement);
      } });
  }
  if (!Array.prototype.at) {
    Object.defineProperty(Array.prototype, 'at', { configurable: true, writable: true,
      value: function (i) { i = Math.trunc(i) || 0; if (i < 0) i += this.length;
                            return this[i]; } });
  }
  if (!Object.hasOwn) {
    Object.hasOwn = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
  }
  if (!globalThis.structuredClone) {
    globalThis.structuredClone = function (v) { return JSON.parse(JSON.stringify(v)); };
  }
})();
)JS";

std::string errorTextOf(const QJSValue& error) {
  std::string text = error.toString().toStdString();
  if (error.property("name").toString() == QStringLiteral("SyntaxError")) {
    text +=
        " (object rest/spread syntax and other newer syntax are not supported in override "
        "scripts)";
  }
  return text;
}

class QtEngine : public Engine {
 public:
  QtEngine() {
    engine_.installExtensions(QJSEngine::ConsoleExtension);
    engine_.evaluate(QString::fromUtf8(kPrelude));
  }

  Outcome run(const std::string& program) override {
    const QJSValue result = engine_.evaluate(QString::fromStdString(program));
    if (engine_.isInterrupted()) return {Outcome::Kind::interrupted, {}};
    if (result.isError()) return {Outcome::Kind::error, errorTextOf(result)};
    if (!result.isObject() || result.isArray() || result.isCallable() || result.isDate() ||
        result.isRegExp()) {
      return {Outcome::Kind::notAMap, result.toString().toStdString()};
    }
    // Through JSON text, so whole numbers come back as integers.
    QJSValue stringify = engine_.globalObject().property("JSON").property("stringify");
    const QJSValue text = stringify.call({result});
    if (text.isError() || !text.isString())
      return {Outcome::Kind::notConvertible, text.toString().toStdString()};
    return {Outcome::Kind::value, text.toString().toStdString()};
  }

  void interrupt() override { engine_.setInterrupted(true); }

 private:
  QJSEngine engine_;
};

}  // namespace
}  // namespace tessik::app::scripts

extern "C" Q_DECL_EXPORT tessik::app::scripts::Engine* tessikMakeScriptEngine(int interface) {
  if (interface != tessik::app::scripts::kEngineInterface) return nullptr;
  return new tessik::app::scripts::QtEngine;
}
