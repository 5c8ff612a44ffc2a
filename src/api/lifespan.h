#pragma once
// The service's background work between start and stop.
namespace brevant::api {

class App;

class Lifespan {
 public:
  explicit Lifespan(App& app) : app_(app) {}
  void start() {}
  void stop() {}

 private:
  App& app_;
};

}  // namespace brevant::api
