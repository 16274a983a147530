% ANGLE  Phase angle of each element, the module's own.
%
%   P = angle (H)
%
% P (k) = atan2 (imag (H (k)), real (H (k))) for each element of H, in radians from -pi to
% pi, as a double array of H's size.  This is the module's angle, which sinusfit uses: while
% its folder is on the path it stands in for Octave's own everywhere (Octave's stays
% reachable as builtin ('angle', H)).  The two agree on doubles except for NaN: angle (NaN)
% is NaN here and 0 in Octave's.
%
% Example:
%   p = angle ([1i, -1, 1+1i])   % p = [pi/2, pi, pi/4]
%
% Errors, by identifier:
%   angle:error                the module's own errors: more than 1 input or 1 output
%   angle:undefinedArgument    H not given
%   angle:unsupportedArgument  a cell array, struct, function handle, object, sparse matrix
%                              or N-D array as the argument
%   angle:loadFailed           the module (sinusfit.so) could not be loaded
%   angle:outOfMemory          memory ran out, in the module or in Octave
%   angle:bridgeFailure        the bridge to the module itself failed
%
% See also: sinusfit.

% This file holds the help text; the function itself is angle.mex beside it.
function varargout = angle (varargin)
  error ('angle:loadFailed', 'angle: angle.mex is not beside %s', mfilename ('fullpath'));
end
