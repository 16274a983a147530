% SINUSFIT  Amplitude and phase of one frequency in a sampled signal.
%
%   [A, PHI] = sinusfit (TARGET, SUPPORT, FRQ)
%
%   TARGET   the samples, a vector
%   SUPPORT  the positions of the samples, whole numbers, as many as TARGET has
%   FRQ      the angular frequency in radians per position (2*pi*F/FS for F Hz sampled
%            at FS Hz)
%
% With N samples and C = sum (TARGET .* exp (-1i*FRQ*SUPPORT)), A = 2*abs (C)/N is the
% amplitude and PHI = atan2 (imag (C), real (C)) the phase in radians, so that the component
% at FRQ is A*cos (FRQ*SUPPORT + PHI).  PHI is the phase at position 0: with SUPPORT = 0:N-1
% it is the phase at the first sample (SUPPORT = 1:N gives PHI - FRQ instead).  The fit is
% exact when the samples span whole periods of FRQ; when they do not sum to zero within 1e-6
% the function warns that they do not, and still answers.
%
% Example:
%   s = 0:7;  w = pi/4;
%   [A, phi] = sinusfit (3*cos (w*s + 0.5), s, w)   % A = 3, phi = 0.5
%
% Errors and warnings, by identifier (for try/catch, lasterr, lastwarn, warning ('off', ID)):
%   sinusfit:error                the module's own errors: a position that is not a whole
%                                 number ("This demo function does not work with sampled
%                                 signals!"), more than 3 inputs or 2 outputs
%   sinusfit:warning              the samples do not sum to zero: "target" does not contain
%                                 an integral number of periods
%   sinusfit:undefinedArgument    SUPPORT or FRQ not given
%   sinusfit:sizeMismatch         TARGET and SUPPORT of different sizes
%   sinusfit:unsupportedArgument  a cell array, struct, function handle, object, sparse
%                                 matrix or N-D array as an argument
%   sinusfit:unsupportedOutput    an output Octave cannot be given
%   sinusfit:loadFailed           the module (sinusfit.so) could not be loaded
%   sinusfit:outOfMemory          memory ran out, in the module or in Octave
%   sinusfit:bridgeFailure        the bridge to the module itself failed
% The runtime's other categories come as sinusfit:<category> too (badOperand,
% uninitializedVariable, outputNotAssigned, ...).
%
% See also: angle, sinusfit_threads.

% This file holds the help text; the function itself is sinusfit.mex beside it.
function varargout = sinusfit (varargin)
  error ('sinusfit:loadFailed', 'sinusfit: sinusfit.mex is not beside %s', mfilename ('fullpath'));
end
