% SINUSFIT_ANGLE  Phase angle of each element, the sinusfit module's own angle.
%
%   P = sinusfit_angle (H)
%
% P (k) = atan2 (imag (H (k)), real (H (k))) for each element of H, in radians from -pi to
% pi, as a double array of H's size.  This is the angle that sinusfit uses inside itself,
% under a name of its own so that Octave's angle stays Octave's.  The two agree on doubles
% except for NaN (sinusfit_angle (NaN) is NaN, angle (NaN) is 0), and single input comes back
% as double here.
%
% Example:
%   p = sinusfit_angle ([1i, -1, 1+1i])   % p = [pi/2, pi, pi/4]
%
% Errors, by identifier (the module names the function angle):
%   angle:error                the module's own errors: more than 1 input or 1 output
%   angle:undefinedArgument    H not given
%   angle:unsupportedArgument  a cell array, struct, function handle, object, sparse matrix
%                              or N-D array as the argument
%   angle:loadFailed           the module (sinusfit.so) could not be loaded
%   angle:outOfMemory          memory ran out, in the module or in Octave
%   angle:bridgeFailure        the bridge to the module itself failed
%
% See also: angle, sinusfit, sinusfit_fit.

% This file holds the help text; the function itself is sinusfit_angle.mex beside it.
function varargout = sinusfit_angle (varargin)
  error ('angle:loadFailed', 'angle: sinusfit_angle.mex is not beside %s', mfilename ('fullpath'));
end
