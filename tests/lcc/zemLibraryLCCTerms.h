#ifndef zemLibraryLCCTerms_h
#define zemLibraryLCCTerms_h

// The LCC maps of an optimizer (local correlation and force) formed with the image
// library's warp filters and the whole-image helpers, one pass per operation: the
// executable statement of what the optimizer's fused passes compute.

#include "lcc/itkLCCFieldHelpers.h"

namespace zemtest
{
/** An optimizer that can also form its maps with the library's filters. */
template<typename TOptimizer>
class LibraryLCCTerms : public TOptimizer
{
public:
  using ScalarImageType              = typename TOptimizer::ScalarImageType;
  using ScalarImagePointer           = typename ScalarImageType::Pointer;
  using FixedImageType               = typename TOptimizer::FixedImageType;
  using MovingImageType              = typename TOptimizer::MovingImageType;
  using DisplacementFieldType        = typename TOptimizer::DisplacementFieldType;
  using DisplacementFieldTypePointer = typename DisplacementFieldType::Pointer;
  static constexpr unsigned int ImageDimension = TOptimizer::ImageDimension;

protected:
  /** The warps and terms through the library's warp filters and whole-image helpers. */
  void
  EvaluateHighOrderTermsWithFilters()
  {
    using namespace itk;
    const FixedImageType *  fixedImage  = this->GetFixedImage();
    const MovingImageType * movingImage = this->GetMovingImage();
    if (!fixedImage || !movingImage)
    {
      itkGenericExceptionMacro(<< "MovingImage, FixedImage and/or Interpolator not set");
    }

    DisplacementFieldType * forwardField = this->GetDisplacementField();
    this->m_MovingImageWarper->SetOutputOrigin(fixedImage->GetOrigin());
    this->m_MovingImageWarper->SetOutputSpacing(fixedImage->GetSpacing());
    this->m_MovingImageWarper->SetOutputDirection(fixedImage->GetDirection());
    this->m_MovingImageWarper->SetInput(movingImage);
    this->m_MovingImageWarper->SetEdgePaddingValue(0.0);
    this->m_MovingImageWarper->SetDisplacementField(forwardField);
    if (forwardField)
    {
      this->m_MovingImageWarper->GetOutput()->SetRequestedRegion(forwardField->GetRequestedRegion());
    }
    this->m_MovingImageWarper->Update();

    DisplacementFieldTypePointer inverseField = this->GetInverseDeformationField();
    this->m_FixedImageWarper->SetOutputOrigin(fixedImage->GetOrigin());
    this->m_FixedImageWarper->SetOutputSpacing(fixedImage->GetSpacing());
    this->m_FixedImageWarper->SetOutputDirection(fixedImage->GetDirection());
    this->m_FixedImageWarper->SetInput(fixedImage);
    this->m_FixedImageWarper->SetEdgePaddingValue(0.0);
    this->m_FixedImageWarper->SetDisplacementField(inverseField);
    if (inverseField)
    {
      this->m_FixedImageWarper->GetOutput()->SetRequestedRegion(inverseField->GetRequestedRegion());
    }
    this->m_FixedImageWarper->Update();

    // Pipeline-free views of the warped images: the helpers and the gradient filters read
    // them without reaching back into the warp filters.
    ScalarImagePointer F = ScalarImageType::New();
    F->Graft(this->m_FixedImageWarper->GetOutput());
    ScalarImagePointer M = ScalarImageType::New();
    M->Graft(this->m_MovingImageWarper->GetOutput());

    const double * const sd       = this->m_SimilarityCriteriaStandardDeviations;
    const bool           check    = this->m_BoundaryCheck;
    constexpr int        add      = 0;
    constexpr int        subtract = 1;
    constexpr int        multiply = 2;
    constexpr unsigned   n        = ImageDimension;

    // Local second moments and the normaliser sqrt(A) sqrt(Bm).
    const ScalarImagePointer A  = BoundarySmoothing(SmoothGivenField(Operation(F, F, multiply), sd), check);
    const ScalarImagePointer Bm = BoundarySmoothing(SmoothGivenField(Operation(M, M, multiply), sd), check);
    ScalarImagePointer       C  = BoundarySmoothing(SmoothGivenField(Operation(F, M, multiply), sd), check);
    ScalarImagePointer       D  = BoundarySmoothing(Operation(Sqrt(A), Sqrt(Bm), multiply), check);

    this->m_LocalCorrelationImage = Division(C, D);
    C                       = nullptr;

    const DisplacementFieldTypePointer gradM = this->ComputeGradient(M);
    const DisplacementFieldTypePointer gradF = this->ComputeGradient(F);

    // Cross term G(F grad M - M grad F) / D, the difference taken before smoothing.
    DisplacementFieldTypePointer P = DivisionV(
      SmoothGivenField(OperationV(Operation(gradM, F, multiply), Operation(gradF, M, multiply), subtract, n), sd), D, n);
    D = nullptr;

    // Self terms G(F grad F) / A - G(M grad M) / Bm.
    DisplacementFieldTypePointer Q = OperationV(DivisionV(SmoothGivenField(Operation(gradF, F, multiply), sd), A, n),
                                                DivisionV(SmoothGivenField(Operation(gradM, M, multiply), sd), Bm, n),
                                                subtract,
                                                n);

    this->m_ForceField = OperationV(P, Q, add, n);

    // The warped images are not needed during the voxel pass; a later call warps again.
    F = nullptr;
    M = nullptr;
    this->m_MovingImageWarper->GetOutput()->ReleaseData();
    this->m_FixedImageWarper->GetOutput()->ReleaseData();
  }
};
} // namespace zemtest

#endif
