// A received sample lent to the application in place.
#ifndef NIMBE_PS_LOANEDDATAENTITY_HPP
#define NIMBE_PS_LOANEDDATAENTITY_HPP

namespace vexa::nimbe::ps {

/// A loan of one received sample. The loan and its sample stay valid until the loan is
/// destroyed; it may outlive the subscriber and be destroyed on any thread.
template <typename T>
class LoanedDataEntity
{
public:
    /// The lent sample itself, not a copy.
    virtual T& getData() = 0;
    /// Ends the loan as far as the subscriber is concerned; the sample stays usable.
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_LOANEDDATAENTITY_HPP
