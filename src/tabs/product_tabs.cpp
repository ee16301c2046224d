#include "tabs/product_tabs.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/config.h"

namespace tessaran::tabs {

namespace {

constexpr std::string_view kDynamicTabPrefix = "tab-";
constexpr std::size_t kMaxTabLabelBytes = 128;

bool is_label_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_product_tab_label(std::string_view label) {
  static constexpr std::array<std::string_view, 5> kPinned = {"home", "tools", "explore", "library", "projects"};
  if (std::find(kPinned.begin(), kPinned.end(), label) != kPinned.end()) return true;
  if (label.size() <= kDynamicTabPrefix.size() || label.size() > kMaxTabLabelBytes) return false;
  if (!label.starts_with(kDynamicTabPrefix)) return false;
  return std::all_of(label.begin(), label.end(), is_label_byte);
}

bool is_product_url(const Url& url) {
  return url.scheme() == "https" && url.host() && *url.host() == config::product_web_host();
}

bool is_product_url_text(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && is_product_url(*parsed);
}

bool is_product_origin_url(const Url& url) {
  return is_product_url(url) && !url.port() && url.username().empty() && url.password().empty();
}

std::optional<framework::Webview> get_webview_by_label(const framework::App& app, std::string_view label) {
  return app.get_webview(label);
}

Result<Url> webview_current_url(const framework::Webview& webview) {
  auto text = webview.url();
  if (!text) return propagate(text);
  return Url::parse(*text);
}

Expected<ProductTabPage, ProductTabError> product_webview_url(const framework::App& app, std::string_view label) {
  using Kind = ProductTabError::Kind;
  if (!is_product_tab_label(label)) return tl::unexpected(ProductTabError{Kind::InvalidLabel, {}});
  auto webview = get_webview_by_label(app, label);
  if (!webview) return tl::unexpected(ProductTabError{Kind::Unavailable, {}});
  auto url = webview_current_url(*webview);
  if (!url) return tl::unexpected(ProductTabError{Kind::Uninspectable, {}});
  if (!is_product_url(*url)) return tl::unexpected(ProductTabError{Kind::NotProductUrl, std::move(*url)});
  return ProductTabPage{std::move(*webview), std::move(*url)};
}

bool validate_webview_bounds(double x, double y, double width, double height) {
  for (double value : {x, y, width, height}) {
    if (!std::isfinite(value)) return false;
  }
  return x >= 0 && x <= 100000 && y >= 0 && y <= 100000 && width >= 1 && width <= 32768 && height >= 1 &&
         height <= 32768;
}

Result<double> window_scale_factor(const framework::Window& window) { return window.scale_factor(); }

std::optional<LogicalSize> managed_webview_rect(const framework::Window& window) {
  auto scale = window.scale_factor();
  auto size = window.inner_size();
  if (!scale || !size || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
  return LogicalSize{static_cast<double>(size->width) / *scale, static_cast<double>(size->height) / *scale};
}

LogicalRect clamp_webview_rect(double x, double y, double width, double height,
                               std::optional<double> device_pixel_ratio, std::optional<double> window_scale,
                               std::optional<LogicalSize> content, double shell_scale) {
  double ratio = 1.0;
  if (device_pixel_ratio && std::isfinite(*device_pixel_ratio) && window_scale && std::isfinite(*window_scale) &&
      *window_scale > 0) {
    const double quotient = *device_pixel_ratio / *window_scale;
    if (quotient >= 0.25 && quotient <= 11.25) ratio = quotient;
  }
  if (std::abs(ratio - 1.0) < 1e-6 && std::isfinite(shell_scale) && shell_scale >= 0.25 && shell_scale <= 5) {
    ratio = shell_scale;
  }
  LogicalRect scaled{x * ratio, y * ratio, width * ratio, height * ratio};
  if (!content) return scaled;
  const double w = content->width;
  const double h = content->height;
  if (!std::isfinite(w) || !(scaled.x < w) || !std::isfinite(h) || w < 1 || h < 1) return scaled;

  LogicalRect out;
  out.x = std::clamp(scaled.x, 0.0, w - 1);
  out.y = std::clamp(scaled.y, 0.0, h - 1);
  out.width = std::max(std::min(scaled.width, w - out.x), 1.0);
  out.height = std::max(std::min(scaled.height, h - out.y), 1.0);
  return out;
}

}  // namespace tessaran::tabs
