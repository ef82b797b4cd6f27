#ifndef zemLCCzedEzadiz_h
#define zemLCCzedEzadiz_h

#include "framework/zemRegistrationMethod.h"
#include "transform/zemDisplacementFieldTransform.h"

#include <string>
#include <vector>

namespace zem
{
/** \class LCCzedEzadiz
 * \brief The registration method of the programs: log-domain demons with an SSD force
 * (rules 0 and 1) or the symmetric local correlation coefficient (rule 2).
 *
 * It holds every setting of a run; StartRegistration() builds the multi-resolution
 * pipeline of the chosen rule, runs it, and leaves two results: the stationary velocity
 * field transform (GetTransformation) and the displacement field transform of its
 * exponential (GetDisplacementFieldTransformation). Accessors store and return values
 * without checks: the front end validates. */
template<typename TFixedImage, typename TMovingImage, typename TScalar>
class LCCzedEzadiz : public RegistrationMethod<TFixedImage, TMovingImage, TScalar>
{
public:
  using Superclass                        = RegistrationMethod<TFixedImage, TMovingImage, TScalar>;
  using FixedImageType                    = typename Superclass::FixedImageType;
  using MovingImageType                   = typename Superclass::MovingImageType;
  using FixedImagePointer                 = typename Superclass::FixedImagePointer;
  using MovingImagePointer                = typename Superclass::MovingImagePointer;
  using MaskImagePointer                  = typename FixedImageType::Pointer;
  using DisplacementFieldTransformType    = DisplacementFieldTransform<TScalar, FixedImageType::ImageDimension>;
  using DisplacementFieldTransformPointer = typename DisplacementFieldTransformType::Pointer;
  using IterationsType                    = std::vector<unsigned int>;

  LCCzedEzadiz();
  ~LCCzedEzadiz() override;

  // Throws std::runtime_error when an image is missing, the update rule is not 0, 1 or 2, or
  // histogram matching fails. Read the results only after it returns.
  void
  StartRegistration() override;

  void
  SetNumberOfIterations(const IterationsType & iterations)
  {
    m_Iterations = iterations;
  }
  IterationsType
  GetNumberOfIterations() const
  {
    return m_Iterations;
  }
  void
  SetUpdateRule(int rule)
  {
    m_UpdateRule = rule;
  }
  int
  GetUpdateRule() const
  {
    return m_UpdateRule;
  }
  void
  SetGradientType(int type)
  {
    m_GradientType = type;
  }
  int
  GetGradientType() const
  {
    return m_GradientType;
  }
  void
  SetMaximumUpdateStepLength(double length)
  {
    m_MaximumUpdateStepLength = length;
  }
  double
  GetMaximumUpdateStepLength() const
  {
    return m_MaximumUpdateStepLength;
  }
  void
  SetRegularizationType(int type)
  {
    m_RegularizationType = type;
  }
  int
  GetRegularizationType() const
  {
    return m_RegularizationType;
  }
  void
  SetHarmonicWeight(double weight)
  {
    m_HarmonicWeight = weight;
  }
  double
  GetHarmonicWeight() const
  {
    return m_HarmonicWeight;
  }
  void
  SetBendingWeight(double weight)
  {
    m_BendingWeight = weight;
  }
  double
  GetBendingWeight() const
  {
    return m_BendingWeight;
  }
  void
  SetUpdateFieldStandardDeviation(double sigma)
  {
    m_UpdateFieldStandardDeviation = sigma;
  }
  double
  GetUpdateFieldStandardDeviation() const
  {
    return m_UpdateFieldStandardDeviation;
  }
  void
  SetStationaryVelocityFieldStandardDeviation(double sigma)
  {
    m_StationaryVelocityFieldStandardDeviation = sigma;
  }
  double
  GetStationaryVelocityFieldStandardDeviation() const
  {
    return m_StationaryVelocityFieldStandardDeviation;
  }
  void
  SetSimilarityCriteriaStandardDeviation(double sigma)
  {
    m_SimilarityCriteriaStandardDeviation = sigma;
  }
  double
  GetSimilarityCriteriaStandardDeviation() const
  {
    return m_SimilarityCriteriaStandardDeviation;
  }
  void
  SetSigmaI(double sigmaI)
  {
    m_SigmaI = sigmaI;
  }
  double
  GetSigmaI() const
  {
    return m_SigmaI;
  }
  void
  SetUseHistogramMatching(bool use)
  {
    m_UseHistogramMatching = use;
  }
  bool
  GetUseHistogramMatching() const
  {
    return m_UseHistogramMatching;
  }
  void
  SetVerbosity(bool verbosity)
  {
    m_Verbosity = verbosity;
  }
  bool
  GetVerbosity() const
  {
    return m_Verbosity;
  }
  void
  SetNumberOfTermsBCHExpansion(unsigned int terms)
  {
    m_NumberOfTermsBCHExpansion = terms;
  }
  unsigned int
  GetNumberOfTermsBCHExpansion() const
  {
    return m_NumberOfTermsBCHExpansion;
  }
  void
  SetInitialTransformation(DisplacementFieldTransformPointer transform)
  {
    m_InitialTransformation = transform;
  }
  DisplacementFieldTransformPointer
  GetDisplacementFieldTransformation() const
  {
    return m_DisplacementFieldTransformation;
  }
  void
  SetTrueField(DisplacementFieldTransformPointer field)
  {
    m_TrueField = field;
  }
  void
  SetUseMask(bool use)
  {
    m_UseMask = use;
  }
  void
  SetMaskImage(MaskImagePointer mask)
  {
    m_MaskImage = mask;
  }
  /** Where the progress table goes, when the rule writes one ("metricvalues.csv" in the
   * working folder unless set). */
  void
  SetTablePath(const std::string & path)
  {
    m_TablePath = path;
  }
  void
  SetBoundaryCheck(bool check)
  {
    m_BoundaryCheck = check;
  }
  bool
  GetBoundaryCheck() const
  {
    return m_BoundaryCheck;
  }
  /** LCC rule: sigma_i divided by each level's squared spacing (world units). */
  void
  SetScaleSigmaIToLevelSpacing(bool scale)
  {
    m_ScaleSigmaIToLevelSpacing = scale;
  }
  bool
  GetScaleSigmaIToLevelSpacing() const
  {
    return m_ScaleSigmaIToLevelSpacing;
  }
  /** LCC rule: field smoothing deviations widened with each level, like the window. */
  void
  SetSmoothingFollowsLevel(bool follows)
  {
    m_SmoothingFollowsLevel = follows;
  }
  bool
  GetSmoothingFollowsLevel() const
  {
    return m_SmoothingFollowsLevel;
  }
  /** LCC rule: both images mapped by their robust intensity range (inside the mask when
   * there is one) before the run. */
  void
  SetStandardizeIntensities(bool standardize)
  {
    m_StandardizeIntensities = standardize;
  }
  bool
  GetStandardizeIntensities() const
  {
    return m_StandardizeIntensities;
  }
  /** LCC rule: the local moments of the criterion centred on the local means. */
  void
  SetCentredMoments(bool centred)
  {
    m_CentredMoments = centred;
  }
  bool
  GetCentredMoments() const
  {
    return m_CentredMoments;
  }
  /** LCC rule: the squarings beyond log2 of the largest velocity in voxels of the
   * exponentials of each iteration (3 by default); the written fields keep 3. */
  void
  SetIterationSquaringMargin(unsigned int margin)
  {
    m_IterationSquaringMargin = margin;
  }
  unsigned int
  GetIterationSquaringMargin() const
  {
    return m_IterationSquaringMargin;
  }
  /** LCC rule: each iteration's exponentials formed on a grid of twice the spacing, where
   * the update smoothing spans at least two voxels; the written fields at full resolution. */
  void
  SetHalfResolutionExponentials(bool half)
  {
    m_HalfResolutionExponentials = half;
  }
  bool
  GetHalfResolutionExponentials() const
  {
    return m_HalfResolutionExponentials;
  }
  /** LCC rule: longest update vector in voxels of each level; 0: no limit. The SSD rules
   * take theirs from SetMaximumUpdateStepLength. */
  void
  SetLCCMaximumUpdateStepLength(double length)
  {
    m_LCCMaximumUpdateStepLength = length;
  }
  double
  GetLCCMaximumUpdateStepLength() const
  {
    return m_LCCMaximumUpdateStepLength;
  }

private:
  /** The moving image of the run: the one given, or its histogram matched to the fixed one. */
  MovingImagePointer
  PrepareMovingImage() const;

  // Chosen by StartRegistration() for rule 2. The image passed in has already been through
  // PrepareMovingImage(), so it must be used instead of the stored moving image, or histogram
  // matching would be lost.
  void
  RunLCC(MovingImagePointer moving);

  // The counterpart for rules 0 and 1, which share this path; the same holds for the image passed
  // in.
  void
  RunSSD(MovingImagePointer moving);

  /** What both drivers are given alike: images, filter, schedule, field expander,
   * regularisation and the initial field. */
  template<typename TDriver, typename TFilter>
  void
  ConfigureDriver(TDriver * driver, TFilter * filter, FixedImagePointer fixed, MovingImagePointer moving) const;

  /** The two results, from a driver's final velocity field and its exponentiator. */
  template<typename TDriver>
  void
  FormResults(TDriver * driver);

  IterationsType                    m_Iterations{ 15, 10, 5 };
  int                               m_UpdateRule{ 1 };
  int                               m_GradientType{ 0 };
  double                            m_MaximumUpdateStepLength{ 2.0 };
  int                               m_RegularizationType{ 0 };
  double                            m_HarmonicWeight{ 0.001 };
  double                            m_BendingWeight{ 0.000001 };
  double                            m_UpdateFieldStandardDeviation{ 0.0 };
  double                            m_StationaryVelocityFieldStandardDeviation{ 1.5 };
  double                            m_SimilarityCriteriaStandardDeviation{ 3.0 };
  double                            m_SigmaI{ 0.2 };
  bool                              m_UseHistogramMatching{ false };
  bool                              m_Verbosity{ false };
  unsigned int                      m_NumberOfTermsBCHExpansion{ 2 };
  DisplacementFieldTransformPointer m_InitialTransformation;
  DisplacementFieldTransformPointer m_DisplacementFieldTransformation;
  DisplacementFieldTransformPointer m_TrueField;
  bool                              m_UseMask{ false };
  MaskImagePointer                  m_MaskImage;
  bool                              m_BoundaryCheck{ true };
  bool                              m_ScaleSigmaIToLevelSpacing{ false };
  bool                              m_SmoothingFollowsLevel{ false };
  bool                              m_StandardizeIntensities{ false };
  bool                              m_CentredMoments{ false };
  unsigned int                      m_IterationSquaringMargin{ 3 };
  bool                              m_HalfResolutionExponentials{ false };
  double                            m_LCCMaximumUpdateStepLength{ 0.0 };
  std::string                       m_TablePath{ "metricvalues.csv" };
};
} // namespace zem

#include "field/zemSharedTypes.h"

// Keeps files that include this header from instantiating the class again; they link to the one
// instance. Another choice of image or scalar types needs the .hxx and an instantiation of its
// own.
extern template class zem::LCCzedEzadiz<ScalarImage, ScalarImage, double>;

#endif
