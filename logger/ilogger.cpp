#include "logger/ilogger.h"

ILogger::ILogger(std::string label, const velmarch::MonotonicClock& clock)
    : label_(std::move(label)), min_level_(static_cast<std::uint8_t>(LogLevel::INFO)), clock_(clock) {}

void ILogger::set_level(LogLevel level) {
  min_level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

LogLevel ILogger::get_level() const {
  return static_cast<LogLevel>(min_level_.load(std::memory_order_relaxed));
}

std::string ILogger::get_label() const { return label_; }

const velmarch::MonotonicClock& ILogger::clock() const { return clock_; }

void ILogger::on_log_call(LogLevel, const std::string&) {}
