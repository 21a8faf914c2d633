// Research probe, not part of the build: drives Rubber Band R3 (short
// window) hop by hop, feeding exactly what getSamplesRequired() asks and
// choosing each hop's time ratio, and measures where known beats come out.
// Modes:
//   base    a constant ratio, fed the same way (the saw every beat sits on)
//   island  hops over each beat at ratio 1, the hops between steered so the
//           output-less-input balance at the beat is what its time needs
//   lock    the hop grid locked so a window centre lands on each beat, with
//           the balance on the tempo's line there (slowed tempos only)
//   plan    the same lock as the deck runs it (src/dsp/hop_lock.cpp)
// Measures click attacks, impulse peaks, 150 ms tone middles, a held chord's
// level wobble and high-frequency residue. Figures: bench/README.md, "R3's
// hop grid, and beats placed by steering it".
//
//   g++ -O2 -std=c++20 -I../../src steer_probe.cpp ../../src/dsp/hop_lock.cpp \
//     $(pkg-config --cflags --libs rubberband) -o steer_probe
//   MODE=base|island|lock|plan steer_probe TEMPO [PRE POST]
//   SAW=1 prints each click's attack against its distance from the nearest hop end
//   environment: MAXDEV (local ratio swing, default 0.6), PITCH_SCALE, OFFBEAT=1 (clicks
//   the driver is not told about), ONLYCLICK=1; the speed-up islands of the
//   figures: PAIRW=0 TOL=0.5 PROT1=1 NB=2 NA=4 DONLY=1 MODE=lock
#include <rubberband/RubberBandStretcher.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "dsp/hop_lock.h"
#include "level_wobble.h"
using RubberBand::RubberBandStretcher;

constexpr double RATE = 44100.0;

struct Signal {
  std::vector<float> x;
  std::vector<double> beats;  // source frames the driver knows
};

// R3 (short window) hop sizes as a function of the time ratio, as observed.
struct Hop {
  double r;
  int in;
};
static double proposed_outhop(double r) {
  double p = 512.0;
  if (r > 1.5)
    p = 512.0 * std::pow(2.0, 2.0 * std::log10(r - 0.5));
  else if (r < 1.0)
    p = 512.0 * std::pow(2.0, 2.0 * std::log10(r));
  return std::min(p, 640.0);
}
static int predicted_inhop(double r) {
  return (int)std::floor(proposed_outhop(r) / r);
}
static const std::vector<Hop>& hop_table() {
  static std::vector<Hop> t = [] {
    std::vector<Hop> v;
    for (double r = 0.4; r < 2.8; r *= 1.0002) {
      const int in = predicted_inhop(r);
      if (v.empty() || v.back().in != in)
        v.push_back({r, in});
    }
    return v;
  }();
  return t;
}

struct Cand {
  double r;
  int in;
  double out;
};
static const std::vector<Cand>& cand_table() {
  static std::vector<Cand> t = [] {
    std::vector<Cand> v;
    for (double r = 0.35; r < 3.0; r *= 1.0005) {
      const int in = predicted_inhop(r);
      const double out = in * r;
      if (!v.empty() && v.back().in == in && std::fabs(v.back().out - out) < 0.5)
        continue;
      v.push_back({r, in, out});
    }
    return v;
  }();
  return t;
}

// Candidates grouped by their input hop, for the planner's look-ahead.
static const std::vector<std::vector<Cand>>& by_in() {
  static std::vector<std::vector<Cand>> t = [] {
    std::vector<std::vector<Cand>> v(1024);
    for (const Cand& c : cand_table())
      if (c.in < 1024)
        v[c.in].push_back(c);
    return v;
  }();
  return t;
}

struct Params {
  bool island = false;
  long pre = 256, post = 768;  // island: steps whose input end e satisfies p - pre <= e < p + post
  double max_dev = 0.6;        // local ratio limits: r*(1-max_dev) .. r*(1+max_dev)
  bool log = false;
  bool lock = false;  // grid lock: a hop ends exactly at each beat, with D on the line there
  bool plan = false;  // the deck's planner (src/dsp/hop_lock.cpp)
  double wout = 20;
  bool donly = false, prot1 = false;
  double shift = 0, tolf = 0, bias = 0, pairw = 2.6;
  double nb = 2, na = 2, tol = 0.25, wland = 1.0;
};

struct Run {
  std::vector<float> out;          // out[i] is output frame i, start delay dropped
  double c0 = 0;                   // D*(p) = (r-1) p + c0
  std::vector<double> island_dev;  // D - D* at each island step
  double seconds = 0;
  int ratio_changes = 0;
  std::vector<long> hop_e;
  double dev_sq = 0, dev_max = 0;
  long hops = 0, off_hops = 0;
};

static RubberBandStretcher::Options opts() {
  return RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
         RubberBandStretcher::OptionChannelsTogether | RubberBandStretcher::OptionEngineFiner |
         RubberBandStretcher::OptionWindowShort;
}

// Source coordinates: e = input fed - start pad. Output: cout = output got - start delay.
Run drive(const Signal& s, double r, const Params& P) {
  Run run;
  RubberBandStretcher st(44100, 2, opts(), r, getenv("PITCH_SCALE") ? atof(getenv("PITCH_SCALE")) : 1.0);
  st.setMaxProcessSize(8192);
  const long pad = st.getPreferredStartPad(), delay = st.getStartDelay();
  long e = -pad, cout = -delay;
  std::vector<float> a(8192), b(8192), oa(8192), ob(8192);
  float* in[2] = {a.data(), b.data()};
  float* op[2] = {oa.data(), ob.data()};
  const long N = s.x.size();
  size_t next = 0;  // first beat not yet passed
  double cur = r;
  bool have_c0 = false;
  tavrin::dsp::HopLock planner;
  size_t next_lock = 0;
  double q_target = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (e < N + 8192) {
    const long req = (long)st.getSamplesRequired();
    const long e_after = e + req;
    while (next < s.beats.size() && s.beats[next] + P.pre < e_after - P.post - 4096)
      ++next;
    double want = r;
    if (P.island && have_c0 && next < s.beats.size()) {
      bool in_island = false;
      for (size_t k = next; k < s.beats.size() && s.beats[k] - P.pre <= e_after + 4096; ++k)
        if (e_after >= s.beats[k] - P.pre && e_after < s.beats[k] + P.post)
          in_island = true;
      if (in_island) {
        want = 1.0;
      } else {
        size_t k = next;
        while (k < s.beats.size() && e_after >= s.beats[k] - P.pre)
          ++k;
        if (k < s.beats.size()) {
          const double p = s.beats[k];
          const double start = p - P.pre;
          const double D = (double)(cout) - (double)e;  // before this step
          const double Dstar = (r - 1) * p + run.c0;
          if (e_after + 512 >= start) {
            // Last step before the island: pick the ratio whose hop lands in the
            // island with D there exactly D* (island hops give out = in = 512).
            double best = 1e18;
            for (const Hop& h : hop_table()) {
              if (h.r < r * (1 - P.max_dev) || h.r > r * (1 + P.max_dev))
                continue;
              if (e_after + h.in < start)
                continue;
              const double Dn = D + h.in * h.r - req + 512 - h.in;
              const double cost = std::fabs(Dn - Dstar) + 1e-3 * std::fabs(std::log(h.r / r));
              if (cost < best) {
                best = cost;
                want = h.r;
              }
            }
          } else {
            const double span = start - e;
            want = std::clamp((span + Dstar - D) / span, r * (1 - P.max_dev), r * (1 + P.max_dev));
          }
        }
      }
    }
    if (P.lock && have_c0) {
      const double in_nom = predicted_inhop(r), out_nom = in_nom * r;
      const double tol = P.tolf > 0 ? P.tolf : P.tol * in_nom;
      const double in_prot = P.prot1 ? 512.0 : in_nom;
      // beats whose protected span is behind us are done
      while (next < s.beats.size() && s.beats[next] + P.na * in_prot + tol < e_after)
        ++next;
      if (next < s.beats.size()) {
        const double p = s.beats[next];
        const double pv = p - P.nb * in_prot - P.shift;  // where the last free hop should end
        // D wanted at the hop nearest the beat: the line at the beat itself,
        // so that the sound's place inside that hop does not matter.
        const double Dv = P.prot1 ? (r - 1) * p + run.c0 : (r - 1) * p + run.c0 - P.nb * (out_nom - in_nom);
        const double out_first = P.prot1 ? 512.0 : out_nom;  // the first protected hop's output
        if (e_after >= pv - tol) {
          want = P.prot1 ? 1.0 : r;  // protected: this hop and the ones over the beat
        } else {
          const double D = (double)(cout) - (double)e;  // before this step
          double best = 1e18;
          bool paired = false;
          if (pv - e_after <= P.pairw * in_nom) {
            // Last two free hops: search every pair that lands in the window
            static std::vector<Cand> band;
            band.clear();
            for (const Cand& c : cand_table())
              if (c.r >= r * (1 - P.max_dev) && c.r <= r * (1 + P.max_dev))
                band.push_back(c);
            for (const Cand& c1 : band) {
              const double lr1 = std::log(c1.r / r);
              const double e1 = e_after + c1.in;
              if (e1 >= pv - tol && e1 <= pv + tol) {  // lands after one
                const double Dn = D + c1.out - req + out_first - c1.in;
                const double cost =
                    P.wout * std::pow((Dn - Dv) / 2.0, 2) + P.wland * std::pow((e1 - pv) / in_nom, 2) + lr1 * lr1;
                if (cost < best) {
                  best = cost;
                  want = c1.r;
                  paired = true;
                }
              }
              if (e1 >= pv - tol)
                continue;
              for (const Cand& c2 : band) {
                const double e2 = e1 + c2.in;
                if (e2 < pv - tol || e2 > pv + tol)
                  continue;
                const double lr2 = std::log(c2.r / r);
                const double Dn = D + c1.out - req + c2.out - c1.in + out_first - c2.in;
                const double cost = P.wout * std::pow((Dn - Dv) / 2.0, 2) + P.wland * std::pow((e2 - pv) / in_nom, 2) +
                                    lr1 * lr1 + lr2 * lr2;
                if (cost < best) {
                  best = cost;
                  want = c1.r;
                  paired = true;
                }
              }
            }
          }
          if (!paired)
            for (const Cand& c : cand_table()) {
              if (c.r < r * (1 - P.max_dev) || c.r > r * (1 + P.max_dev))
                continue;
              const double lr = std::log(c.r / r);
              const double Dj = D + c.out - req;
              const double en = e_after + c.in;  // where the next hop ends
              double cost;
              if (en > pv + tol)
                continue;
              if (en >= pv - tol) {
                // next hop is the first protected one, run at the nominal ratio
                const double Dn = Dj + out_first - c.in;
                cost = P.wout * std::pow((Dn - Dv) / out_nom, 2) + P.wland * std::pow((en - pv) / in_nom, 2) + lr * lr;
              } else {
                if (P.donly) {
                  // only D matters: the rest at one steady ratio rho
                  const double S = pv - en;
                  const double rho = 1 + (Dv - P.bias - (Dj + out_first - c.in)) / S;
                  const double k = S / in_nom;
                  const double lrho = std::log(std::max(rho, 0.2) / r);
                  cost = lr * lr + k * lrho * lrho;
                } else {
                  // k more free hops must feed pv - en and give Dv + pv - cout_j - out_nom
                  const double cout_j = Dj + e_after;
                  const double S = pv - en, O = Dv + pv - cout_j - out_nom;
                  cost = 1e18;
                  const double kf = S / in_nom;
                  for (double k : {std::floor(kf), std::ceil(kf)}) {
                    if (k < 1)
                      continue;
                    const double ai = S / k, ao = O / k;
                    double inner = 1e18;
                    const int lo = std::max(1, (int)ai - 40), hi = std::min(1023, (int)ai + 40);
                    for (int in = lo; in <= hi; ++in)
                      for (const Cand& d : by_in()[in]) {
                        if (d.r < r * (1 - P.max_dev) || d.r > r * (1 + P.max_dev))
                          continue;
                        const double li = std::log(d.r / r);
                        const double v =
                            std::pow((d.in - ai) / in_nom, 2) + P.wout * std::pow((d.out - ao) / out_nom, 2) + li * li;
                        inner = std::min(inner, v);
                      }
                    cost = std::min(cost, lr * lr + k * inner);
                  }
                }
              }
              if (cost < best) {
                best = cost;
                want = c.r;
              }
            }
          if (P.log)
            printf("plan p %.0f e %ld req %ld D %.0f Dv %.1f -> r %.4f in %d best %.3g\n", p, e, req, D, Dv, want,
                   predicted_inhop(want), best);
        }
      }
    }
    if (P.plan && have_c0) {
      using tavrin::dsp::HopLock;
      const long offset = HopLock::lock_offset(r);
      while (next_lock < s.beats.size() && std::llround(s.beats[next_lock]) + offset < e_after)
        ++next_lock;
      if (next_lock < s.beats.size()) {
        const long lock_at = std::llround(s.beats[next_lock]) + offset;
        const double q = (double)cout - r * (double)(e + req);
        want = planner.choose(r, lock_at - e_after, q_target - q);
        if (P.log)
          printf("plan L %ld e_after %ld lag %.2f -> r %.4f in %d\n", lock_at, e_after, q_target - q, want,
                 HopLock::input_hop(want));
      }
    }
    {
      const double lr = std::log(want / r);
      run.dev_sq += lr * lr;
      run.dev_max = std::max(run.dev_max, std::fabs(lr));
      ++run.hops;
      if (std::fabs(lr) > 0.02)
        ++run.off_hops;
    }
    if (want != cur) {
      st.setTimeRatio(want);
      cur = want;
      ++run.ratio_changes;
    }
    for (long i = 0; i < req; ++i) {
      const long p = e + i;
      a[i] = b[i] = (p >= 0 && p < N) ? s.x[p] : 0.f;
    }
    st.process(in, req, false);
    e += req;
    run.hop_e.push_back(e);
    const int av = st.available();
    st.retrieve(op, av);
    for (int i = 0; i < av; ++i)
      if (cout + i >= 0)
        run.out.push_back(oa[i]);
    cout += av;
    if (!have_c0 && e > 6000) {  // settled: fix the line D* follows
      run.c0 = (double)(cout - e) - (r - 1) * e;
      q_target = (double)cout - r * (double)(e + (long)st.getSamplesRequired());
      have_c0 = true;
    }
    if (P.lock && have_c0) {
      const double in_nom = predicted_inhop(r);
      for (size_t k = next; k < s.beats.size() && k < next + 2; ++k)
        if (std::fabs(s.beats[k] - e) <= in_nom / 2)
          run.island_dev.push_back((double)(cout - e) - ((r - 1) * s.beats[k] + run.c0));
      if (getenv("DDEV"))
        for (size_t k = next; k < s.beats.size() && k < next + 2; ++k)
          if (std::fabs(s.beats[k] - e) <= 256)
            printf("ddev %.0f %ld %.1f\n", s.beats[k], e, (double)(cout - e) - ((r - 1) * s.beats[k] + run.c0));
    }
    if (P.island && have_c0) {
      for (size_t k = next; k < s.beats.size() && s.beats[k] - P.pre <= e; ++k)
        if (e >= s.beats[k] - P.pre && e < s.beats[k] + P.post)
          run.island_dev.push_back((double)(cout - e) - ((r - 1) * s.beats[k] + run.c0));
    }
    if (P.log)
      printf("e %ld req %ld ratio %.4f got %d D %ld nextreq %zu pred %d\n", e, req, cur, av, cout - e,
             st.getSamplesRequired(), predicted_inhop(cur));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!have_c0)
    run.c0 = 0;
  return run;
}

struct Range {
  double sum = 0, lo = 1e9, hi = -1e9;
  int n = 0;
  void add(double v) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ++n;
  }
  double mean() const { return n ? sum / n : 0; }
  void print(const char* name) const {
    printf("  %s %+6.2f [%+6.2f %+6.2f] width %.2f ms", name, mean(), lo, hi, hi - lo);
  }
};

Signal bursts(double seconds, double period, double burst_s, double hz, bool kick) {
  Signal s;
  s.x.assign((size_t)(seconds * RATE), 0.f);
  const size_t burst = (size_t)(burst_s * RATE);
  for (int k = 0;; ++k) {
    const size_t st = (size_t)std::llround((0.25 + k * period) * RATE);
    if (st + burst + RATE / 2 >= s.x.size())
      break;
    s.beats.push_back((double)st);
    for (size_t i = 0; i < burst; ++i)
      s.x[st + i] += (float)(0.4 * std::sin(M_PI * i / burst) * std::sin(2 * M_PI * hz * i / RATE));
    if (kick)
      for (size_t i = 0; i < RATE * 0.15; ++i) {
        const double t = (double)i;
        const double env = std::exp(-t / (RATE * 0.05)) * std::min(1.0, t / (RATE * 0.003));
        s.x[st + i] += (float)(0.4 * env * std::sin(2 * M_PI * 60.0 * i / RATE));
      }
  }
  return s;
}

// Ideal output frame of source frame p: p + D*(p) + K1 (K1 from a ratio-1 run = 0 here
// since both sides drop the start delay); for the base run the same line.
double ideal(const Run& run, double r, double p) {
  return p + (r - 1) * p + run.c0 + 2048.0;
}

void band_level(const std::vector<float>& out, double hz, std::vector<double>& level) {
  const size_t len = (size_t)(RATE / 1000), N = out.size();
  std::vector<double> re(N + 1), im(N + 1);
  level.assign(N, 0);
  for (size_t i = 0; i < N; ++i) {
    const double ph = 2 * M_PI * hz * i / RATE;
    re[i + 1] = re[i] + out[i] * std::cos(ph);
    im[i + 1] = im[i] + out[i] * std::sin(ph);
  }
  for (size_t i = len; i <= N; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]);
}

void measure_bursts(const Run& run,
                    const Signal& s,
                    double r,
                    double burst_s,
                    Range& middle,
                    Range* attack,
                    const std::vector<double>* at = nullptr) {
  std::vector<double> level;
  band_level(run.out, 3000.0, level);
  const size_t N = level.size();
  const double burst = burst_s * RATE;
  for (double p : at ? *at : s.beats) {
    if (p < RATE)
      continue;
    const double id = ideal(run, r, p);
    const size_t from = (size_t)std::max(0.0, id - (at ? 0.03 : 0.1) * RATE);
    const size_t to = std::min(N, (size_t)(id + 0.05 * RATE + burst * r));
    if (to <= from + 100)
      continue;
    double peak = 0, sum = 0, w = 0;
    for (size_t i = from; i < to; ++i)
      peak = std::max(peak, level[i]);
    for (size_t i = from; i < to; ++i)
      if (level[i] >= 0.2 * peak) {
        sum += level[i] * level[i];
        w += level[i] * level[i] * i;
      }
    middle.add((w / sum - burst / 2 * r - id) / RATE * 1000);
    if (attack) {
      size_t i = from;
      while (i < to && level[i] < 0.1 * peak)
        ++i;
      attack->add((i - (id + std::asin(0.1) / M_PI * burst * r)) / RATE * 1000);
      if (getenv("SAW")) {
        long best = 0;
        for (long h : run.hop_e)
          if (std::labs(h - (long)p) < std::labs(best - (long)p))
            best = h;
        printf("saw d %ld att %.3f\n", (long)p - best, (i - (id + std::asin(0.1) / M_PI * burst * r)) / RATE * 1000);
      }
    }
  }
}

void measure_impulses(const Run& run, const Signal& s, double r, Range& peak) {
  for (double p : s.beats) {
    if (p < RATE)
      continue;
    const double id = ideal(run, r, p);
    const size_t from = (size_t)(id - 0.02 * RATE), to = (size_t)(id + 0.02 * RATE);
    if (to >= run.out.size())
      continue;
    size_t at = from;
    for (size_t i = from; i < to; ++i)
      if (std::fabs(run.out[i]) > std::fabs(run.out[at]))
        at = i;
    peak.add((at - id) / RATE * 1000);
  }
}

// Held chord: level wobble (std/mean of 20 ms RMS) and HF residue (energy of the
// third difference, relative to the signal's), over the middle of the output.
void measure_chord(const Run& run, double& wobble, double& hf, double& worst_jump) {
  const auto& y = run.out;
  const size_t from = (size_t)(2 * RATE), to = y.size() - (size_t)(2 * RATE);
  wobble = level_wobble(y, from, to, RATE);
  double eh = 0, es = 0;
  worst_jump = 0;
  for (size_t i = from; i < to; ++i) {
    const double d3 = y[i] - 3 * y[i - 1] + 3 * y[i - 2] - y[i - 3];
    eh += d3 * d3;
    es += y[i] * y[i];
    worst_jump = std::max(worst_jump, std::fabs(d3));
  }
  hf = 10 * std::log10(eh / es);
}

int main(int argc, char** argv) {
  const double tempo = argc > 1 ? atof(argv[1]) : 0.667;
  Params P;
  if (argc > 3) {
    P.pre = atol(argv[2]);
    P.post = atol(argv[3]);
  }
  auto number = [](const char* name, double& to) {
    if (const char* v = getenv(name))
      to = atof(v);
  };
  number("MAXDEV", P.max_dev);
  number("WOUT", P.wout);
  number("NB", P.nb);
  number("NA", P.na);
  number("TOL", P.tol);
  number("TOLF", P.tolf);
  number("SHIFT", P.shift);
  number("BIAS", P.bias);
  number("PAIRW", P.pairw);
  number("WLAND", P.wland);
  P.log = getenv("LOG");
  P.donly = getenv("DONLY");
  P.prot1 = getenv("PROT1");
  const std::string mode = getenv("MODE") ? getenv("MODE") : "both";
  const double r = 1.0 / tempo;
  const double seconds = (getenv("LEN") ? atof(getenv("LEN")) : 40.0) * tempo;
  const double period = 0.5 * tempo + 0.0013 * M_SQRT2;  // source seconds between beats
  const Signal clicks = bursts(seconds, period, 0.015, 3000.0, true);
  const Signal tones = bursts(seconds, period, 0.15, 3000.0, false);
  Signal imp;
  imp.x.assign((size_t)(seconds * RATE), 0.f);
  imp.beats = clicks.beats;
  for (double p : imp.beats)
    imp.x[(size_t)p] = 1.f;
  Signal chord;
  chord.x.resize((size_t)(seconds * RATE));
  for (size_t i = 0; i < chord.x.size(); ++i)
    chord.x[i] = (float)(0.15 * (std::sin(2 * M_PI * 261.63 * i / RATE) + std::sin(2 * M_PI * 329.63 * i / RATE) +
                                 std::sin(2 * M_PI * 392.0 * i / RATE)));
  chord.beats = clicks.beats;
  for (int island = 0; island < 4; ++island) {
    const char* names[] = {"base", "island", "lock", "plan"};
    if (mode != "both" && mode != names[island])
      continue;
    P.island = island == 1;
    P.lock = island == 2;
    P.plan = island == 3;
    Range att, mid, tmid, ipk;
    const Run rc = drive(clicks, r, P);
    measure_bursts(rc, clicks, r, 0.015, mid, &att);
    const Run rt = getenv("ONLYCLICK") ? rc : drive(tones, r, P);
    measure_bursts(rt, tones, r, 0.15, tmid, nullptr);
    const Run ri = getenv("ONLYCLICK") ? rc : drive(imp, r, P);
    measure_impulses(ri, imp, r, ipk);
    const Run rh = getenv("ONLYCLICK") ? rc : drive(chord, r, P);
    double wob, hf, jump;
    measure_chord(rh, wob, hf, jump);
    Range off_att, off_mid;
    if (getenv("OFFBEAT")) {
      Signal ob = clicks;
      std::vector<double> offs;
      for (double p : clicks.beats) {
        const double q = std::round(p + 0.37 * period * RATE);
        if (q + RATE >= ob.x.size())
          break;
        offs.push_back(q);
        const size_t burst = (size_t)(0.015 * RATE);
        for (size_t i = 0; i < burst; ++i)
          ob.x[(size_t)q + i] += (float)(0.4 * std::sin(M_PI * i / burst) * std::sin(2 * M_PI * 3000.0 * i / RATE));
      }
      const Run ro = drive(ob, r, P);
      measure_bursts(ro, ob, r, 0.015, off_mid, &off_att, &offs);
    }
    printf("tempo %.3f %-6s", tempo, names[island]);
    att.print("attack");
    tmid.print("tone");
    ipk.print("impulse");
    if (off_att.n)
      off_att.print("offbeat (unknown to driver) attack");
    printf("\n    ratio dev rms %.3f max %.3f (log), hops >2%% off %.1f%%", std::sqrt(rc.dev_sq / rc.hops), rc.dev_max,
           100.0 * rc.off_hops / rc.hops);
    printf("\n    chord wobble %.4f hf %.1f dB maxjump %.4f  cpu %.3f s/%.0f s audio  changes/s %.1f", wob, hf, jump,
           rh.seconds, rh.out.size() / RATE, rh.ratio_changes / (rh.out.size() / RATE));
    if (island) {
      Range dv;
      if (P.lock)
        for (double p : clicks.beats)
          (void)p;
      for (double d : rc.island_dev)
        dv.add(d / RATE * 1000);
      dv.print("D-D* at beats");
      printf(" locked %d of %zu", dv.n, clicks.beats.size());
    }
    printf("\n");
    fflush(stdout);
  }
}
