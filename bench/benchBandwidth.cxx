// Sustained memory bandwidth, in the manner of STREAM: copy (c = a) and triad
// (a = b + s c) over three arrays much larger than the caches, split evenly among a fixed
// number of threads. Each thread first touches its own part, so that its pages sit where
// it runs. The best of several repetitions is reported; bytes are counted as STREAM does
// (16 per element for copy, 24 for triad, write-allocate traffic not counted).
//
// usage: benchBandwidth [-t threads] [-m MB per array] [-r repetitions]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
/** All threads wait here until the last one arrives; reusable. */
class Barrier
{
public:
  explicit Barrier(unsigned int count)
    : m_Count(count)
  {
  }

  void
  Wait()
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    const unsigned long          generation = m_Generation;
    if (++m_Arrived == m_Count)
    {
      m_Arrived = 0;
      ++m_Generation;
      m_Condition.notify_all();
      return;
    }
    m_Condition.wait(lock, [this, generation] { return generation != m_Generation; });
  }

private:
  std::mutex              m_Mutex;
  std::condition_variable m_Condition;
  unsigned int            m_Count;
  unsigned int            m_Arrived{ 0 };
  unsigned long           m_Generation{ 0 };
};

unsigned int
DefaultThreads()
{
  if (const char * env = std::getenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS"))
  {
    const int value = std::atoi(env);
    if (value > 0)
    {
      return static_cast<unsigned int>(value);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void
Usage(const char * program)
{
  std::fprintf(stderr, "usage: %s [-t threads] [-m MB per array] [-r repetitions]\n", program);
}
} // namespace

int
main(int argc, char ** argv)
{
  unsigned int threads     = DefaultThreads();
  double       megabytes   = 256.0;
  unsigned int repetitions = 10;
  for (int i = 1; i < argc; ++i)
  {
    const std::string option = argv[i];
    if (i + 1 >= argc)
    {
      Usage(argv[0]);
      return 1;
    }
    const char * value = argv[++i];
    if (option == "-t")
    {
      threads = static_cast<unsigned int>(std::max(1, std::atoi(value)));
    }
    else if (option == "-m")
    {
      megabytes = std::max(1.0, std::atof(value));
    }
    else if (option == "-r")
    {
      repetitions = static_cast<unsigned int>(std::max(2, std::atoi(value)));
    }
    else
    {
      Usage(argv[0]);
      return 1;
    }
  }

  const std::size_t n = static_cast<std::size_t>(megabytes * 1024.0 * 1024.0 / sizeof(double));
  // Uninitialised on purpose: the threads write their own parts first.
  std::unique_ptr<double[]> a(new double[n]);
  std::unique_ptr<double[]> b(new double[n]);
  std::unique_ptr<double[]> c(new double[n]);
  double * const            pa     = a.get();
  double * const            pb     = b.get();
  double * const            pc     = c.get();
  const double              scalar = 3.0;

  enum Kernel
  {
    Touch,
    Copy,
    Triad,
    Stop
  };
  Kernel  kernel = Touch;
  Barrier start(threads + 1);
  Barrier finish(threads + 1);

  std::vector<std::thread> pool;
  for (unsigned int t = 0; t < threads; ++t)
  {
    pool.emplace_back(
      [&, t]
      {
        const std::size_t begin = n * t / threads;
        const std::size_t end   = n * (t + 1) / threads;
        for (;;)
        {
          start.Wait();
          switch (kernel)
          {
            case Touch:
              for (std::size_t i = begin; i < end; ++i)
              {
                pa[i] = 1.0;
                pb[i] = 2.0;
                pc[i] = 0.0;
              }
              break;
            case Copy:
              for (std::size_t i = begin; i < end; ++i)
              {
                pc[i] = pa[i];
              }
              break;
            case Triad:
              for (std::size_t i = begin; i < end; ++i)
              {
                pa[i] = pb[i] + scalar * pc[i];
              }
              break;
            case Stop:
              return;
          }
          finish.Wait();
        }
      });
  }

  const auto run = [&](Kernel k)
  {
    kernel        = k;
    const auto t0 = std::chrono::steady_clock::now();
    start.Wait();
    finish.Wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  run(Touch);
  double bestCopy  = std::numeric_limits<double>::max();
  double bestTriad = std::numeric_limits<double>::max();
  for (unsigned int r = 0; r < repetitions; ++r)
  {
    const double copy  = run(Copy);
    const double triad = run(Triad);
    // The first round only warms up (page tables, frequency).
    if (r > 0)
    {
      bestCopy  = std::min(bestCopy, copy);
      bestTriad = std::min(bestTriad, triad);
    }
  }
  kernel = Stop;
  start.Wait();
  for (auto & thread : pool)
  {
    thread.join();
  }

  // Each round copies a into c, then sets a to 2 + 3 a: every element ends with the same value.
  double expected = 1.0;
  for (unsigned int r = 0; r < repetitions; ++r)
  {
    expected = 2.0 + scalar * expected;
  }
  if (pa[0] != expected || pa[n - 1] != expected)
  {
    std::fprintf(stderr, "benchBandwidth: wrong result %g (expected %g)\n", pa[0], expected);
    return 1;
  }

  const double gigabytes = 1.0e-9 * static_cast<double>(n) * sizeof(double);
  std::printf("threads %u\n", threads);
  std::printf("array_MB %.0f\n", static_cast<double>(n) * sizeof(double) / (1024.0 * 1024.0));
  std::printf("copy_GBps %.2f\n", 2.0 * gigabytes / bestCopy);
  std::printf("triad_GBps %.2f\n", 3.0 * gigabytes / bestTriad);
  return 0;
}
